// The program as an operator meets it: exit statuses, reports, help, .env.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "process.hpp"
#include "vestrel/version.hpp"

namespace vestrel::testing {
namespace {

// Compared as a whole with what --help prints, so a new or reworded option needs the same change
// here, down to the blanks.
const char* kHelp =
    "Automated Nexrender job generator from Synology Office spreadsheets\n"
    "\n"
    "Usage: vestrel [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -w, --web      Run web server instead of one-time processing\n"
    "  -o, --once     Run one-time processing (default if no flags)\n"
    "      --dry-run  Print the job documents a one-time run would submit, and submit nothing\n"
    "      --runs [N]  Print the last N runs of the run journal (default 10), and exit\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// Describes a run of the program with nothing but the given variables: clean_env keeps the
// developer's own settings out of the result. The working folder matters because the search for
// .env starts there and climbs; unless a test names a folder, it is the system's temporary one.
ProcessOptions vestrel_with(std::vector<std::string> args,
                            std::map<std::string, std::optional<std::string>> env = {},
                            std::filesystem::path cwd = {}) {
  ProcessOptions o;
  o.argv = {vestrel_binary()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.clean_env = true;
  o.env = std::move(env);
  o.cwd = cwd.empty() ? std::filesystem::temp_directory_path() : cwd;
  return o;
}

TEST(Program, HelpAndVersionNeedNoConfiguration) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    // No variables are passed, so help that read the configuration first would fail with a missing
    // setting.
    const auto r = run(vestrel_with({flag}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHelp);
    EXPECT_EQ(r.err, "");
  }
  for (const char* flag : {"--version", "-V"}) {
    const auto r = run(vestrel_with({flag}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "vestrel " VESTREL_VERSION "\n");
  }
  // Text that cannot be written is a failure, not a silent success.
  for (const char* flag : {"--help", "--version"}) {
    SCOPED_TRACE(flag);
    ProcessOptions o;
    // The shell sees the binary as $0 and the flag as $1, and exec hands its place to the program,
    // so the status checked below is the program's.
    o.argv = {"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", vestrel_binary(), flag};
    const auto r = run(std::move(o));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: cannot write to standard output: No space left on device\n");
  }
}

TEST(Program, UsageErrorsExitWithTwoBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    const char* first_line;
  };
  // Short and long spellings count as the same option, and the report uses the long name: -w twice
  // is reported as --web. Web and once may stand together, so in the case with three flags the dry
  // run is what is refused. For the number of runs, 0 and 10001 lie just outside the range from 1
  // to 10000.
  const std::vector<Case> cases = {
      {{"--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"extra"}, "error: unexpected argument 'extra' found"},
      {{"-w", "-w"}, "error: the argument '--web' cannot be used multiple times"},
      {{"--once", "-o"}, "error: the argument '--once' cannot be used multiple times"},
      {{"--dry-run", "--dry-run"}, "error: the argument '--dry-run' cannot be used multiple times"},
      // A dry run is of one-time mode: the dashboard's runs always submit.
      {{"--dry-run", "--web"}, "error: the argument '--dry-run' cannot be used with '--web'"},
      {{"-w", "--once", "--dry-run"}, "error: the argument '--dry-run' cannot be used with '--web'"},
      // The journal's listing runs nothing.
      {{"--runs", "--web"}, "error: the argument '--runs' cannot be used with '--web'"},
      {{"--once", "--runs", "3"}, "error: the argument '--runs' cannot be used with '--once'"},
      {{"--runs", "2", "--runs"}, "error: the argument '--runs' cannot be used multiple times"},
      {{"--runs", "0"}, "error: invalid value '0' for '--runs [N]': a whole number from 1 to 10000"},
      {{"--runs", "ten"}, "error: invalid value 'ten' for '--runs [N]': a whole number from 1 to 10000"},
      {{"--runs", "10001"}, "error: invalid value '10001' for '--runs [N]': a whole number from 1 to 10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    // A full configuration is present: a usage error must not get as far as using it.
    const auto r = run(vestrel_with(c.args, full_config_env()));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared, so a usage error must report one problem, followed
    // by this fixed ending, and log nothing.
    EXPECT_EQ(r.err, std::string(c.first_line) +
                         "\n\nUsage: vestrel [OPTIONS]\n\nFor more information, try '--help'.\n");
  }
}

TEST(Program, ConfigurationErrorsAreReported) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    // The complete text expected on standard error, not just its start.
    std::string report;
    std::vector<std::string> args = {};  // one-time mode unless set
  };
  // Starts from a configuration that is complete and gives the named keys no value, which leaves
  // them unset in the child's clean environment.
  auto without = [](std::initializer_list<const char*> names) {
    auto env = full_config_env();
    for (const char* n : names) env[n] = std::nullopt;
    return env;
  };
  // Changes one setting of a complete configuration, so the report can be put down to that value
  // alone.
  auto with = [](const char* name, const char* value) {
    auto env = full_config_env();
    env[name] = value;
    return env;
  };
  // A missing setting's report is followed by its hint; the tests run where no .env is found.
  const auto missing = [](const char* name) {
    // Must be the same folder that vestrel_with() uses by default, since the hint names the folder
    // where the search for .env began.
    const auto where = std::filesystem::temp_directory_path().string();
    return fmt::format(
        "Error: {0} not set\n\nCaused by:\n    environment variable not found\nHint: {0} is not in the "
        "environment, and no .env file was found in {1} or a folder above it; copy .env.example (installed "
        "as /usr/share/vestrel/vestrel.env.example) to .env there and fill it in, or set {0} in the "
        "environment\n",
        name, where);
  };
  // Settings are read in a fixed order and the first problem ends the run: with NAS_USER and
  // NAS_FILE both gone, NAS_USER is reported. 65536 is one more than the largest port, 65535. The
  // switch 'on ' is refused because its blank is not trimmed, whereas the list of host names drops
  // the blank after the comma and quotes just the entry at fault. The byte 0xFF cannot occur in
  // UTF-8, so that value counts as not set and is shown escaped.
  const std::vector<Case> cases = {
      {"nothing set", {}, missing("NAS_FQDN")},
      {"first missing wins", without({"NAS_USER", "NAS_FILE"}), missing("NAS_USER")},
      {"last variable", without({"TEMPLATE_OUTPUT_EXT"}), missing("TEMPLATE_OUTPUT_EXT")},
      {"bad port stops one-time mode", with("WEB_PORT", "abc"),
       "Error: Invalid WEB_PORT\n\nCaused by:\n    invalid digit found in string\n"},
      {"empty port", with("WEB_PORT", ""),
       "Error: Invalid WEB_PORT\n\nCaused by:\n    cannot parse integer from empty string\n"},
      {"port too large", with("WEB_PORT", "65536"),
       "Error: Invalid WEB_PORT\n\nCaused by:\n    number too large to fit in target type\n"},
      {"skip setting not a switch", with("SKIP_EXISTING_JOBS", "sometimes"),
       "Error: SKIP_EXISTING_JOBS must be true or false, not 'sometimes'\n"},
      {"skip setting with a blank", with("SKIP_EXISTING_JOBS", "on "),
       "Error: SKIP_EXISTING_JOBS must be true or false, not 'on '\n"},
      {"time limit not a number of seconds", with("NEXRENDER_TIMEOUT", "5m"),
       "Error: NEXRENDER_TIMEOUT must be a whole number of seconds, not '5m'\n"},
      {"time limit stops web mode too",
       with("NEXRENDER_TIMEOUT", "0"),
       "Error: NEXRENDER_TIMEOUT must be a whole number of seconds, not '0'\n",
       {"--web"}},
      {"listen address not an IP literal", with("WEB_BIND", "localhost"),
       "Error: WEB_BIND is not an IP address: 'localhost'\n"},
      {"listen address empty", with("WEB_BIND", ""), "Error: WEB_BIND is not an IP address: ''\n"},
      {"listen address with a port", with("WEB_BIND", "127.0.0.1:3000"),
       "Error: WEB_BIND is not an IP address: '127.0.0.1:3000'\n"},
      {"listen address stops web mode before its banner",
       with("WEB_BIND", "[::1]"),
       "Error: WEB_BIND is not an IP address: '[::1]'\n",
       {"--web"}},
      {"host names with a port",
       with("WEB_HOSTNAMES", "desk, desk.example:3000"),
       "Error: WEB_HOSTNAMES must be host names separated by commas, not 'desk.example:3000'\n",
       {"--web"}},
      {"not valid unicode", with("NAS_USER", "caf\xff"),
       "Error: NAS_USER not set\n\nCaused by:\n    environment variable was not valid unicode: "
       "\"caf\\xFF\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(vestrel_with(c.args, c.env));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.report);  // nothing is logged before the configuration is read
  }
}

TEST(Program, DotenvInAParentFolderFillsTheEnvironmentWithoutOverriding) {
  TempDir dir;
  // The comment line, the export prefix and the single quotes are forms the reader of .env has to
  // accept; a value that held a single quote itself would break this simple quoting.
  std::string dotenv = "# written by the test\n";
  for (const auto& [k, v] : full_config_env()) {
    if (v) dotenv += "export " + k + "='" + *v + "'\n";
  }
  dotenv += "WEB_PORT=abc\nVESTREL_LOG=warn\n";
  dir.write(".env", dotenv);
  // Neither folder gets a .env of its own, so the search has to climb two levels to find the one
  // in dir.
  const auto nested = dir.path() / "a" / "b";
  std::filesystem::create_directories(nested);

  // Only .env sets WEB_PORT: its bad value stops the program, so .env was found and read.
  auto r = run(vestrel_with({}, {}, nested));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Invalid WEB_PORT\n\nCaused by:\n    invalid digit found in string\n");

  // The real environment wins over .env.
  r = run(vestrel_with({}, {{"WEB_PORT", "+8080"}, {"NAS_FQDN", "no-scheme"}}, nested));
  EXPECT_EQ(r.err.find("Invalid WEB_PORT"), std::string::npos) << r.err;
  // VESTREL_LOG is set in the file alone, so a missing banner also shows that the file's log
  // filter was applied.
  EXPECT_EQ(r.err.find("Starting Vestrel"), std::string::npos) << "VESTREL_LOG=warn from .env hides banners";
}

TEST(Program, TheEnvFileReadIsLoggedAndItsUnknownKeysWarned) {
  TempDir dir;
  std::string dotenv;
  for (const auto& [k, v] : full_config_env()) {
    if (v) dotenv += k + "='" + *v + "'\n";
  }
  // A misspelt setting, one in the wrong case, and other programs' keys sharing the file.
  dotenv +=
      "SKIP_EXISTNG_JOBS=true\nnas_file=/x\nOTHER_APP_TOKEN=abc\nPATHS=/opt/bin\nNEXRENDER_DATABASE=/db\n";
  const auto file = dir.write(".env", dotenv);
  // Builds the expected warning for a key in the file and the setting it resembles. The first two
  // extra keys get one: the first lacks a letter and the second differs in case. The other three
  // must pass without a word, or the exact comparison below fails.
  const auto warning = [&](const char* key, const char* known) {
    return fmt::format("{} sets {}, which is no setting of Vestrel's; did you mean {}?", file.string(), key,
                       known);
  };
  struct Case {
    const char* name;
    std::filesystem::path cwd;
    std::vector<std::string> expected;  // the log lines before the banner, in order
  };
  const std::vector<Case> cases = {
      {"read",
       dir.path(),
       {warning("SKIP_EXISTNG_JOBS", "SKIP_EXISTING_JOBS"), warning("nas_file", "NAS_FILE"),
        "Read settings from " + file.string()}},
      {"none found",
       std::filesystem::temp_directory_path(),
       {"No .env file in " + std::filesystem::temp_directory_path().string() +
        " or a folder above it; the settings come from the environment alone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the case that reads the file the environment is empty, so the settings can come from
    // nowhere else; the other case has no file and gets them all as variables. The decltype gives
    // both arms of the conditional the same map type.
    const auto r = run(vestrel_with(
        {"--once"}, c.cwd == dir.path() ? decltype(full_config_env()){} : full_config_env(), c.cwd));
    auto messages = log_messages(r.err);
    // The banner divides start-up from the run itself. Messages after it depend on how the run
    // goes, so just those before it are compared.
    const auto banner = std::find(messages.begin(), messages.end(),
                                  "Starting Vestrel processor v" VESTREL_VERSION " (one-time mode)");
    // ASSERT ends the test here, because without a banner the range below would take in the whole
    // log.
    ASSERT_NE(banner, messages.end()) << r.err;
    EXPECT_EQ(std::vector<std::string>(messages.begin(), banner), c.expected) << r.err;
  }
  // The warnings come before a missing setting's report, which they may explain.
  dir.write(".env", "NAS_FQND=http://127.0.0.1:9\n");
  // The file was replaced under the same path, so file and warning() still name it. The new one
  // holds a single key with two letters swapped, which leaves NAS_FQDN unset.
  const auto r = run(vestrel_with({}, {}, dir.path()));
  // Comparing the whole list shows that the warning is the only message logged: the line about
  // reading the settings does not appear when the configuration fails.
  EXPECT_EQ(log_messages(r.err), std::vector<std::string>{warning("NAS_FQND", "NAS_FQDN")});
  // A file was found this time, so the hint points to it, unlike the hint built by missing() above
  // for runs that find none.
  EXPECT_NE(r.err.find("Hint: NAS_FQDN is in neither the environment nor " + file.string() +
                       ", the .env file read at start-up; add it there"),
            std::string::npos)
      << r.err;
}

TEST(Program, BannersFollowTheLogFilter) {
  auto env = full_config_env();
  auto r = run(vestrel_with({"--once"}, env));
  // The text before the banner is part of the check, so the level and the logger's name are fixed
  // along with the message.
  EXPECT_NE(r.err.find(" INFO  vestrel] Starting Vestrel processor v" VESTREL_VERSION " (one-time mode)\n"),
            std::string::npos)
      << r.err;
  env["VESTREL_LOG"] = "warn";
  r = run(vestrel_with({}, env));
  EXPECT_EQ(r.err.find("Starting Vestrel"), std::string::npos) << r.err;
  // The escape character starts a terminal colour sequence. Standard error is captured here and is
  // no terminal, so none may appear.
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no colours when standard error is not a terminal";
}

TEST(Program, WebAndOnceTogetherRunTheWebServer) {
  auto env = full_config_env();
  // Port 0 asks the system for any free port, so the test cannot collide with a server that is
  // already running.
  env["WEB_PORT"] = "0";
  // A Process is used and not run(), because the web server does not end by itself and run()
  // returns only after the program has exited.
  Process p(vestrel_with({"-w", "-o"}, env));
  // EXPECT lets the test go on after a failure, so the server is still killed and waited for
  // below.
  EXPECT_TRUE(p.wait_for_stderr("Starting Vestrel web server v" VESTREL_VERSION)) << p.err();
  p.signal(SIGKILL);
  // Collects the killed child. Its status is ignored, as it reflects the signal and not the
  // program.
  p.wait();
}

}  // namespace
}  // namespace vestrel::testing
