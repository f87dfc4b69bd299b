/*
 * Turns the process environment into one checked Config, and matches a stray .env key to the
 * closest setting. load_config takes the settings in a fixed order and returns at the first that
 * fails, so one problem is reported at a time and no half-filled Config gets out. The parse
 * functions stay clear of the environment: they take text and give back a value or an error.
 * Secrets are registered last, once the whole Config has passed. Entries of a .env file must be in
 * the environment before load_config runs, since nothing here reads that file.
 */
#include "core/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/ascii.hpp"
#include "core/logging.hpp"
#include "core/secrets.hpp"
#include "core/utf8.hpp"

namespace vestrel {

namespace {

// A setting's value quoted back in its error: as given, but bytes that are not UTF-8 escaped.
std::string shown_value(std::string_view text) {
  if (utf8::valid(text)) return std::string(text);
  const std::string quoted = quoted_debug(text);
  // The quotes that quoted_debug adds come off, because the callers' messages bring their own. Its
  // result holds at least those two characters, so size() - 2 cannot wrap.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  char32_t code_point;
  for (std::size_t i = 0; i < text.size();) {
    const auto n = utf8::decode(text, i, code_point);
    // A bad byte is escaped alone and decoding resumes at the very next one, so a valid character
    // behind it still comes out whole: the bytes 61 FF 62 give a\xFFb.
    if (n == 0) {
      // Where char is signed, a byte from 0x80 up would be formatted as a negative number without
      // the cast.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char c = text[i];
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
          } else {
            out += c;
          }
      }
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

Result<std::uint16_t> parse_port(std::string_view text) {
  const auto invalid = [](const char* why) { return std::unexpected(Error("Invalid WEB_PORT", Error(why))); };
  if (text.empty()) return invalid("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" ends here, with the reason for a bad digit and not the one for empty text.
  if (digits.empty()) return invalid("invalid digit found in string");
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next step and 655359 after
    // it, which 32 bits hold however long the text is. "65536" fails on its last digit; "00080"
    // passes as 80.
    if (value > 65535) return invalid("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

Result<bool> parse_switch(std::string_view name, std::string_view text) {
  if (text.empty()) return false;
  for (const std::string_view word : {"true", "1", "yes", "on"}) {
    if (ascii::iequals(text, word)) return true;
  }
  for (const std::string_view word : {"false", "0", "no", "off"}) {
    if (ascii::iequals(text, word)) return false;
  }
  return fail(fmt::format("{} must be true or false, not '{}'", name, shown_value(text)));
}

Result<std::optional<std::chrono::seconds>> parse_timeout(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kLongest = 86'400;  // a day
  std::int64_t seconds = 0;
  for (const char c : text) {
    // Zero serves as the mark for bad text, as the range check below refuses it. Testing the limit
    // before multiplying keeps seconds at 864009 or less: "864000" leaves the loop as 864000 and
    // fails below, and a longer run of digits stops here.
    if (c < '0' || c > '9' || seconds > kLongest) {
      seconds = 0;
      break;
    }
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds < 1 || seconds > kLongest) {
    return fail(
        fmt::format("NEXRENDER_TIMEOUT must be a whole number of seconds, not '{}'", shown_value(text)));
  }
  return std::chrono::seconds(seconds);
}

Result<std::int64_t> parse_whole(std::string_view name,
                                 std::string_view text,
                                 std::int64_t least,
                                 std::int64_t most,
                                 std::int64_t fallback) {
  // The fallback is not held against least and most, so a caller has to pass one that it can
  // accept itself.
  if (text.empty()) return fallback;
  std::int64_t value = 0;
  // Eighteen digits stay below 10^18, which std::int64_t holds, so the loop cannot overflow.
  // Longer text is refused for its length alone, even when it is mostly leading zeros.
  bool fits = text.size() <= 18;
  for (const char c : text) {
    if (!fits || c < '0' || c > '9') {
      fits = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (!fits || value < least || value > most) {
    return fail(fmt::format("{} must be a whole number from {} to {}, not '{}'", name, least, most,
                            shown_value(text)));
  }
  return value;
}

Result<std::vector<std::string>> parse_host_names(std::string_view text) {
  std::vector<std::string> names;
  for (;;) {
    const auto comma = text.find(',');
    // Without a comma left, comma is npos and substr takes the whole rest.
    const std::string_view entry = ascii::trim(text.substr(0, comma));
    std::string_view name = entry;
    if (name.ends_with('.')) name.remove_suffix(1);
    const bool valid = std::ranges::all_of(name, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
             c == '_' || c == '.';
    });
    // The entry is compared as well as the name, to tell "." from nothing: a lone dot is empty
    // only after its dot was dropped and is an error, while the gap in "a,,b" is skipped.
    if (!valid || (name.empty() && !entry.empty())) {
      return fail(
          fmt::format("WEB_HOSTNAMES must be host names separated by commas, not '{}'", shown_value(entry)));
    }
    if (!name.empty()) names.push_back(ascii::lower(name));
    if (comma == std::string_view::npos) return names;
    // After a trailing comma the text is now empty; the next pass finds an empty entry, adds
    // nothing and returns.
    text.remove_prefix(comma + 1);
  }
}

namespace {

// The setting's text, empty when it is not set.
std::string_view setting(const char* name) {
  // The view returned points into the environment itself, so it holds only until the variable is
  // changed or removed.
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

namespace {

// Every name load_config and the logger read. Keep it in step with them: a setting missing here
// would be taken for a misspelling when a .env file sets it.
constexpr auto kSettingNames = std::to_array<std::string_view>({
    "NAS_FQDN",
    "NAS_USER",
    "NAS_PASS",
    "NAS_FILE",
    "NEXRENDER_API_URL",
    "NEXRENDER_SECRET",
    "NEXRENDER_TIMEOUT",
    "OUTPUT_FOLDER",
    "TEMPLATE_DOUBLE_SRC",
    "TEMPLATE_SINGLE_SRC",
    "TEMPLATE_COMPOSITION",
    "TEMPLATE_OUTPUT_MODULE",
    "TEMPLATE_OUTPUT_EXT",
    "WEB_PORT",
    "WEB_BIND",
    "WEB_USER",
    "WEB_PASSWORD",
    "WEB_LIVE",
    "WEB_HOSTNAMES",
    "SKIP_EXISTING_JOBS",
    "VESTREL_LOCK_FILE",
    "VESTREL_JOURNAL",
    "VESTREL_JOURNAL_DAYS",
    "FARM_POLL_ACTIVE",
    "FARM_POLL_IDLE",
    "FARM_STALL_AFTER",
    "FARM_RETRIES",
    "FARM_RETRY_DELAY",
    log::kFilterVariable,
    log::kStyleVariable,
    log::kProgressVariable,
    // Read by the logger's colour choice and the service manager's notifications, and never
    // taken for a misspelling of Vestrel's own.
    "NO_COLOR",
    "CLICOLOR_FORCE",
    "NOTIFY_SOCKET",
    "WATCHDOG_USEC",
});

// Vestrel's own prefixes: a key that starts with one (in any case) is meant for Vestrel.
constexpr std::array<std::string_view, 4> kOwnPrefixes = {"VESTREL_", "NAS_", "TEMPLATE_", "FARM_"};

// The optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbours, each one edit.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of turning the first i characters of a into the first j of b. Row 0 and
  // column 0 stand for an empty side, where each character costs one edit.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours in swapped order cost one edit on top of what came before the pair:
      // NAS_UESR is 1 from NAS_USER, where two substitutions would make it 2. The bounds on i and
      // j keep the indices from wrapping.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

class ConfigCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vestrel.config"; }
  // The number is ignored because ConfigFault has a single value; a second one would need its own
  // text here.
  std::string message(int) const override { return "setting missing"; }
};

}  // namespace

std::span<const std::string_view> known_settings() {
  // The table has static storage, so a caller may keep the span.
  return kSettingNames;
}

// Answers two questions in one pass over the names: does the key look meant for Vestrel, and which
// name is closest. The view returned refers to the table and not to `key`, so it may outlive the
// argument.
std::optional<std::string_view> misspelt_setting(std::string_view key) {
  // Long keys are no settings of Vestrel's, and the distance table would grow with them.
  constexpr std::size_t kLongestKey = 64;
  if (key.empty() || key.size() > kLongestKey) return std::nullopt;
  const bool name_like = std::ranges::all_of(key, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!name_like) return std::nullopt;
  // Only the exact case counts as known: nas_user gets past this and is offered NAS_USER, at
  // distance 0 once raised.
  if (std::ranges::find(kSettingNames, key) != kSettingNames.end()) return std::nullopt;

  const std::string upper = ascii::upper(key);
  bool shaped = std::ranges::any_of(kOwnPrefixes, [&](std::string_view p) { return upper.starts_with(p); });
  // The closest name, among those of the key's first word ("NAS" of NAS_PASSWORD) when there are
  // any: the first word is the part least often mistyped.
  const auto first_word = [](std::string_view name) { return name.substr(0, name.find('_') + 1); };
  // The word includes its underscore. A key without one gives an empty word, because npos + 1
  // wraps to 0.
  const auto word = first_word(upper);
  const bool word_known =
      std::ranges::any_of(kSettingNames, [&](std::string_view name) { return first_word(name) == word; });
  std::optional<std::string_view> closest;
  std::size_t best = std::string_view::npos;
  for (const auto name : kSettingNames) {
    const auto distance = edit_distance(upper, name);
    // Comes before the first-word filter, so a name that is then passed over can still mark the
    // key as meant for Vestrel. WEB_PROT qualifies only here: WEB_ is not among kOwnPrefixes, but
    // one swap makes it WEB_PORT.
    if (distance <= (name.size() >= 12 ? 2U : 1U)) shaped = true;
    // For NAS_PASSWORD, WEB_PASSWORD is 3 edits away and NAS_PASS 4; without this line the name
    // from the other group would win.
    if (word_known && first_word(name) != word) continue;
    // On a tie the name listed first stays, so the order of kSettingNames can decide the
    // suggestion.
    if (distance < best) {
      best = distance;
      closest = name;
    }
  }
  return shaped ? closest : std::nullopt;
}

const std::error_category& config_category() noexcept {
  // std::error_category compares by address, so the process must have one object for codes to
  // compare equal.
  static const ConfigCategory category;
  return category;
}

// The journal is set before the days are checked: on failure `config` already has the new journal
// and keeps its old journal_days.
Status load_journal_settings(Config& config) {
  if (const auto journal = setting("VESTREL_JOURNAL"); journal.empty()) {
    config.journal = kDefaultJournal;
  } else if (ascii::iequals(journal, "off")) {
    // A journal file really named "off" has to be given as a path, such as ./off.
    config.journal.clear();
  } else {
    config.journal = journal;
  }
  constexpr std::int64_t kCenturyInDays = 36'525;
  auto days = parse_whole("VESTREL_JOURNAL_DAYS", setting("VESTREL_JOURNAL_DAYS"), 1, kCenturyInDays, 90);
  if (!days) return std::unexpected(days.error());
  config.journal_days = std::chrono::days(*days);
  return {};
}

Result<Config> load_config() {
  Config config;
  // The peers' settings, then the template's: the first one missing is the one reported.
  static constexpr std::array<TextSetting, 5> kPeerSettings = {{
      {"NAS_FQDN", &Config::nas_fqdn},
      {"NAS_USER", &Config::nas_user},
      {"NAS_PASS", &Config::nas_pass},
      {"NAS_FILE", &Config::nas_file},
      {"NEXRENDER_API_URL", &Config::nexrender_api_url},
  }};
  const std::span<const TextSetting> groups[] = {kPeerSettings, kTemplateSettings};
  for (const auto settings : groups) {
    for (const auto& [name, member] : settings) {
      const char* value = std::getenv(name);
      const std::string message = fmt::format("{} not set", name);
      // Only an absent variable counts as not set; one that is set but empty passes and is stored
      // as empty text.
      if (value == nullptr) {
        return std::unexpected(
            Error(message, Error("environment variable not found")).with_code(ConfigFault::missing));
      }
      if (!utf8::valid(value)) {
        // No ConfigFault code goes with this error, since that code stands for an absent variable
        // and this one is present.
        return std::unexpected(
            Error(message, Error("environment variable was not valid unicode: " + quoted_debug(value))));
      }
      config.*member = value;
    }
  }

  const char* port = std::getenv("WEB_PORT");
  // Unset and not UTF-8 both give 3000, whereas a WEB_PORT set to nothing reaches parse_port and
  // fails.
  auto parsed = parse_port(port != nullptr && utf8::valid(port) ? port : "3000");
  if (!parsed) return std::unexpected(parsed.error());
  config.web_port = *parsed;

  // An empty secret stays nullopt, the same as an unset one.
  if (const char* secret = std::getenv("NEXRENDER_SECRET"); secret != nullptr && *secret != '\0') {
    config.nexrender_secret = secret;
  }
  // WEB_BIND and WEB_USER replace their defaults even when set to nothing, unlike the two secrets
  // around them.
  if (const char* bind = std::getenv("WEB_BIND"); bind != nullptr) config.web_bind = bind;
  if (const char* user = std::getenv("WEB_USER"); user != nullptr) config.web_user = user;
  if (const char* password = std::getenv("WEB_PASSWORD"); password != nullptr && *password != '\0') {
    config.web_password = password;
  }

  auto host_names = parse_host_names(setting("WEB_HOSTNAMES"));
  if (!host_names) return std::unexpected(host_names.error());
  config.web_hostnames = std::move(*host_names);

  const char* skip = std::getenv("SKIP_EXISTING_JOBS");
  auto skip_existing = parse_switch("SKIP_EXISTING_JOBS", skip != nullptr ? skip : "");
  if (!skip_existing) return std::unexpected(skip_existing.error());
  config.skip_existing_jobs = *skip_existing;

  const char* timeout = std::getenv("NEXRENDER_TIMEOUT");
  auto limit = parse_timeout(timeout != nullptr ? timeout : "");
  if (!limit) return std::unexpected(limit.error());
  config.nexrender_timeout = *limit;

  if (const char* lock = std::getenv("VESTREL_LOCK_FILE"); lock != nullptr && *lock != '\0')
    config.lock_file = lock;

  if (auto journal = load_journal_settings(config); !journal) return std::unexpected(journal.error());

  constexpr std::int64_t kHour = 3600;
  constexpr std::int64_t kDayInSeconds = 86400;
  constexpr std::int64_t kWeekInMinutes = std::int64_t{7} * 24 * 60;
  constexpr std::int64_t kMostRetries = 100;
  // The last argument repeats the member's initialiser in Config, and it is the one that counts
  // here when the variable is unset. Change both together; the same goes for the other FARM_
  // settings below.
  auto poll_active = parse_whole("FARM_POLL_ACTIVE", setting("FARM_POLL_ACTIVE"), 1, kHour, 2);
  if (!poll_active) return std::unexpected(poll_active.error());
  config.farm_poll_active = std::chrono::seconds(*poll_active);
  auto poll_idle = parse_whole("FARM_POLL_IDLE", setting("FARM_POLL_IDLE"), 1, kHour, 30);
  if (!poll_idle) return std::unexpected(poll_idle.error());
  config.farm_poll_idle = std::chrono::seconds(*poll_idle);
  // "off" has to be caught before parse_whole, which takes digits only.
  if (const auto stall = setting("FARM_STALL_AFTER"); ascii::iequals(stall, "off")) {
    config.farm_stall_after = std::nullopt;
  } else {
    auto minutes = parse_whole("FARM_STALL_AFTER", stall, 1, kWeekInMinutes, 30);
    if (!minutes) {
      // Replaces parse_whole's own error, which would mention neither minutes nor the word off.
      return fail(
          fmt::format("FARM_STALL_AFTER must be a whole number of minutes from 1 to {}, or off, not '{}'",
                      kWeekInMinutes, shown_value(stall)));
    }
    config.farm_stall_after = std::chrono::minutes(*minutes);
  }
  auto retries = parse_whole("FARM_RETRIES", setting("FARM_RETRIES"), 0, kMostRetries, 0);
  if (!retries) return std::unexpected(retries.error());
  // The cast loses nothing, as the value is already held to 0 to 100.
  config.farm_retries = static_cast<int>(*retries);
  auto delay = parse_whole("FARM_RETRY_DELAY", setting("FARM_RETRY_DELAY"), 1, kDayInSeconds, 60);
  if (!delay) return std::unexpected(delay.error());
  config.farm_retry_delay = std::chrono::seconds(*delay);
  // parse_switch reads empty text as off, so the default of on has to be put in before the call.
  auto live = parse_switch("WEB_LIVE", setting("WEB_LIVE").empty() ? "on" : setting("WEB_LIVE"));
  if (!live) return std::unexpected(live.error());
  config.web_live = *live;
  // From here on no text the process logs or answers shows these (core/secrets.hpp).
  secrets::remember(secrets::Slot::NasPassword, config.nas_pass);
  // An unset secret is passed on as empty text. A new secret setting needs a call of its own in
  // this group, and a failure further up returns before any of them is made.
  secrets::remember(secrets::Slot::RenderSecret, config.nexrender_secret.value_or(""));
  secrets::remember_url_password(secrets::Slot::RenderUrl, config.nexrender_api_url);
  secrets::remember(secrets::Slot::WebPassword, config.web_password.value_or(""));
  return config;
}

}  // namespace vestrel
