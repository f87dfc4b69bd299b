/*
 * Runs the parsers of settings text over tables of accepted and refused input, checking the value
 * or the exact error an operator would read. The parsers for single settings return either a value
 * or an error, and each has its own rule for empty text: the port refuses it, a switch reads it as
 * off, host names give an empty list, a timeout means no limit and a whole number takes its
 * fallback. The dotenv parser reports no error and simply ends its entries early. The last tests
 * check spelling suggestions and hold .env.example to the list of known settings.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/dotenv.hpp"

namespace vestrel {
namespace {

// The outer message is the same for each refusal; the reason is in the cause, so both are checked.
// The value must fit 16 bits: 65535 passes and 65536 is too large. One leading plus is allowed,
// but a lone one is not, and blanks are not trimmed.
TEST(WebPort, Grammar) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"3000", 3000, nullptr},
      {"+8080", 8080, nullptr},
      {"0", 0, nullptr},
      {"65535", 65535, nullptr},
      {"65536", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999", std::nullopt, "number too large to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {" 8080", std::nullopt, "invalid digit found in string"},
      {"8080 ", std::nullopt, "invalid digit found in string"},
      {"abc", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_port(c.text);
    if (c.port) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, *c.port);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), "Invalid WEB_PORT");
      ASSERT_NE(parsed.error().cause(), nullptr);
      EXPECT_EQ(parsed.error().cause()->message(), c.cause);
    }
  }
}

// Blanks around a word are not trimmed, and the look-alike in the last row starts with a
// full-width letter, so it is refused although it reads as "true".
TEST(Switch, WordsInAnyCase) {
  struct Case {
    std::string text;
    std::optional<bool> on;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"true", true}, {"TRUE", true}, {"True", true},   {"1", true},      {"yes", true},  {"YeS", true},
      {"on", true},   {"ON", true},   {"false", false}, {"FALSE", false}, {"0", false},   {"no", false},
      {"No", false},  {"off", false}, {"oFF", false},   {"", false},      {" true", {}},  {"true ", {}},
      {"y", {}},      {"2", {}},      {"enabled", {}},  {"truee", {}},    {"'true'", {}}, {"ｔrue", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_switch("SKIP_EXISTING_JOBS", c.text);
    if (c.on) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(*parsed, *c.on);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), "SKIP_EXISTING_JOBS must be true or false, not '" + c.text + "'");
      EXPECT_EQ(parsed.error().cause(), nullptr);
    }
  }
  // A byte that is not valid UTF-8 is shown as an escape, which keeps the message printable.
  const auto raw = parse_switch("SKIP_EXISTING_JOBS", "on\xff");
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().message(), "SKIP_EXISTING_JOBS must be true or false, not 'on\\xFF'");
}

TEST(HostNames, CommaSeparatedNamesInLowerCase) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
    const char* refused = nullptr;  // the entry the error names
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" , ,", {}},
      {"vestrel.studio.example", {"vestrel.studio.example"}},
      {"Vestrel.Studio.Example, RENDER-desk ,dash_board",
       {"vestrel.studio.example", "render-desk", "dash_board"}},
      {"desk.example.,\tdesk", {"desk.example", "desk"}},
      {"vestrel.studio.example:3000", {}, "vestrel.studio.example:3000"},
      {"desk, http://desk.example", {}, "http://desk.example"},
      {"desk two", {}, "desk two"},
      {"desk,.", {}, "."},
      {"дашборд.рф", {}, "дашборд.рф"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_host_names(c.text);
    if (c.refused == nullptr) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(*parsed, c.names);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(),
                std::string("WEB_HOSTNAMES must be host names separated by commas, not '") + c.refused + "'");
    }
  }
}

TEST(Timeout, WholeSecondsUpToADay) {
  struct Case {
    std::string text;
    // In the table a bare {} empties the outer optional, meaning refused. The first row therefore
    // spells out std::optional<long>{}, which is an accepted value that holds no limit.
    std::optional<std::optional<long>> seconds;  // outer nullopt: refused; inner: no limit
  };
  // Leading zeros don't make a number octal: "0300" is 300. The top value, 86400, is 24 times 3600
  // and is itself accepted.
  const std::vector<Case> cases = {
      {"", std::optional<long>{}},
      {"1", 1},
      {"300", 300},
      {"0300", 300},
      {"86400", 86400},
      {"0", {}},
      {"86401", {}},
      {"-5", {}},
      {"+5", {}},
      {"1.5", {}},
      {" 3", {}},
      {"3s", {}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_timeout(c.text);
    if (c.seconds) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(parsed->has_value(), c.seconds->has_value());
      // Zero stands for "no limit" on both sides; the line above has already told the two states
      // apart.
      EXPECT_EQ(parsed->value_or(std::chrono::seconds(0)).count(), c.seconds->value_or(0));
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(),
                "NEXRENDER_TIMEOUT must be a whole number of seconds, not '" + c.text + "'");
    }
  }
  EXPECT_EQ(parse_timeout("5\xff").error().message(),
            "NEXRENDER_TIMEOUT must be a whole number of seconds, not '5\\xFF'");
}

TEST(WholeNumber, DigitsWithinBounds) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"", 7},
      {"0", 0},
      {"100", 100},
      {"0100", 100},
      {"101", {}},
      {"-1", {}},
      {"+1", {}},
      {" 1", {}},
      {"1.0", {}},
      {"2m", {}},
      {"9999999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Bounds 0 and 100 are inclusive, and 7 is returned for empty text only: "101" is refused,
    // neither clamped nor replaced by the fallback.
    const auto parsed = parse_whole("FARM_RETRIES", c.text, 0, 100, 7);
    if (c.value) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(*parsed, *c.value);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(),
                "FARM_RETRIES must be a whole number from 0 to 100, not '" + c.text + "'");
    }
  }
}

// Quotes, backslashes and common line characters get short escapes, and other control characters a
// hex code in braces. Valid UTF-8 passes unchanged, while a stray byte becomes \xFF with capital
// digits.
TEST(QuotedDebug, EscapesLikeADebugString) {
  EXPECT_EQ(quoted_debug("plain"), "\"plain\"");
  EXPECT_EQ(quoted_debug("a\"b\\c\n\r\t"), "\"a\\\"b\\\\c\\n\\r\\t\"");
  EXPECT_EQ(quoted_debug(std::string("\x01") + "\x7f"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(quoted_debug("Спорт"), "\"Спорт\"");
  EXPECT_EQ(quoted_debug("caf\xff"), "\"caf\\xFF\"");
}

// A malformed line ends the parsing but keeps the entries before it, so B is lost after a bad
// second line, and a bad first line leaves nothing. In a bare value a hash starts a comment only
// after a blank: "a#b" is kept whole.
TEST(Dotenv, Syntax) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const std::vector<Case> cases = {
      {"plain lines, comments and blanks",
       "# comment\n\nA=1\n  B = two words \n",
       {{"A", "1"}, {"B", "two words"}}},
      {"export prefix", "export NAS_USER=operator\n", {{"NAS_USER", "operator"}}},
      {"single quotes are literal", "P='a\\n#b'\n", {{"P", "a\\n#b"}}},
      {"double quotes with escapes and a comment after", "P=\"a\\\"b\\n\" # c\n", {{"P", "a\"b\n"}}},
      {"double quotes may span lines", "P=\"one\ntwo\"\nQ=3", {{"P", "one\ntwo"}, {"Q", "3"}}},
      {"bare value with trailing comment", "U=http://nas:5001 # the NAS\n", {{"U", "http://nas:5001"}}},
      {"hash inside a bare value", "P=a#b\n", {{"P", "a#b"}}},
      {"empty value", "E=\n", {{"E", ""}}},
      {"CRLF line ends", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"byte-order mark and CRLF, as Notepad saves it",
       "\xEF\xBB\xBF"
       "NAS_FQDN=nas.local\r\nNAS_USER=operator\r\n",
       {{"NAS_FQDN", "nas.local"}, {"NAS_USER", "operator"}}},
      {"a byte-order mark elsewhere is no mark",
       "A=1\n\xEF\xBB\xBF"
       "B=2\n",
       {{"A", "1"}}},
      {"malformed line stops the loading", "A=1\nthis is not a line\nB=2\n", {{"A", "1"}}},
      {"unterminated quote stops the loading", "A=1\nB=\"open\nC=3\n", {{"A", "1"}}},
      {"junk after a quoted value stops", "A='x' y\nB=2\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> got;
    // Pairs compare and print directly, and the order of the entries counts.
    for (const auto& e : parse_dotenv(c.text)) got.emplace_back(e.key, e.value);
    EXPECT_EQ(got, c.entries);
  }
}

}  // namespace
}  // namespace vestrel

namespace vestrel {
namespace {

// Closeness is judged by edits, and a swap of neighbouring letters is near enough even in a short
// name: WEB_PROT gets a suggestion, while WEB_HOST, with two letters replaced, does not. Keys that
// begin with one of Vestrel's own first words get a suggestion at a greater distance, as
// FARM_RETRY does.
TEST(MisspeltSetting, KeysShapedLikeSettingsGetTheClosestName) {
  struct Case {
    const char* key;
    std::optional<std::string_view> suggestion;  // nullopt: no warning
  };
  const std::vector<Case> cases = {
      {"SKIP_EXISTNG_JOBS", "SKIP_EXISTING_JOBS"},  // a letter dropped
      {"NEXRENDER_SECERT", "NEXRENDER_SECRET"},     // two letters swapped
      {"NEXRENDER_API_URLS", "NEXRENDER_API_URL"},  // a letter added
      {"WEB_PROT", "WEB_PORT"},                     // swapped, in a short name
      {"OUTPUT_FOLDR", "OUTPUT_FOLDER"},
      {"nas_user", "NAS_USER"},  // the right name in the wrong case
      // Vestrel's prefix, however far: the closest name of the same first word, even where
      // another's is closer (WEB_PASSWORD is three edits from NAS_PASSWORD, NAS_PASS four).
      {"NAS_PASSWORD", "NAS_PASS"},
      {"VESTREL_LOCKFILE", "VESTREL_LOCK_FILE"},
      {"TEMPLATE_COMPOSITON", "TEMPLATE_COMPOSITION"},
      {"FARM_RETRY", "FARM_RETRIES"},
      // Known names, and other programs' keys, pass in silence.
      {"SKIP_EXISTING_JOBS", std::nullopt},
      {"VESTREL_LOG", std::nullopt},
      {"NO_COLOR", std::nullopt},
      {"PATH", std::nullopt},
      {"PATHS", std::nullopt},
      {"HOME", std::nullopt},
      {"OTHER_APP_TOKEN", std::nullopt},
      {"WEB_HOST", std::nullopt},  // two edits from WEB_PORT: too far for a short name
      {"LOG_LEVEL", std::nullopt},
      {"NEXRENDER_DATABASE", std::nullopt},  // the render server's own
      {"GRAPHICS_SHARE", std::nullopt},
      {"NAS.USER", std::nullopt},  // no variable name a shell would export
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(misspelt_setting(c.key), c.suggestion);
  }
}

TEST(MisspeltSetting, EveryKnownSettingIsKnown) {
  // What .env.example sets or shows commented out is what an operator copies: none of it warns.
  const auto example = [] {
    std::ifstream in(std::string(VESTREL_SOURCE_DIR) + "/.env.example");
    std::ostringstream text;
    text << in.rdbuf();
    std::string uncommented;
    // The loop tests for the end before reading, so a last line without a newline is still taken.
    for (std::istringstream lines(text.str()); !lines.eof();) {
      std::string line;
      std::getline(lines, line);
      // Uncomments settings but not prose: the first blank must come after the equals sign. "#A=1"
      // has no blank, and npos is greater than any position, so it loses its hash; "# set A=1" has
      // a blank at index 1 and stays a comment.
      if (line.starts_with("#") && line.find('=') != std::string::npos && line.find(' ') > line.find('=')) {
        line.erase(0, 1);
      }
      uncommented += line + "\n";
    }
    return parse_dotenv(uncommented);
  }();
  // Guards against a loop that passes by checking nothing: a file that cannot be opened gives no
  // entries, and a malformed line would cut the list short.
  ASSERT_GT(example.size(), 20u);
  for (const auto& entry : example) {
    SCOPED_TRACE(entry.key);
    EXPECT_EQ(misspelt_setting(entry.key), std::nullopt);
    // No suggestion is not enough, since unrelated keys such as PATH get none either; the key must
    // also be in the list.
    EXPECT_NE(std::ranges::find(known_settings(), entry.key), known_settings().end());
  }
}

}  // namespace
}  // namespace vestrel
