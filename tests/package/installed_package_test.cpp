// The Debian package as this build makes it (cpack), unpacked with dpkg-deb into a temporary
// root. The systemd units must name files the package ships and share the services' user,
// settings and confinement; the maintainer scripts must handle every unit; lintian must accept
// the package; its copyright, changelog and manual pages must say what the package holds. The
// programs must run from the unpacked tree, and the web service's command in its working
// directory, with the shipped example settings, must serve the dashboard and its icon fonts.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/dotenv.hpp"
#include "process.hpp"
#include "web_probe.hpp"

namespace vestrel::testing {
namespace {

namespace fs = std::filesystem;

ProcessOptions command_line(std::vector<std::string> argv, bool clean_env = false) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.clean_env = clean_env;
  return options;
}

// Runs one of the Debian tools these checks use. scripts/setup installs them all, so a missing
// one is a failure of the machine's set-up, not a reason to skip.
std::optional<RunResult> run_tool(std::vector<std::string> argv) {
  try {
    return run(command_line(std::move(argv)));
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << e.what() << " (scripts/setup installs it)";
    return std::nullopt;
  }
}

// The unpacked package, made once for all tests of this file.
struct Package {
  std::unique_ptr<TempDir> dir;
  fs::path deb;
  fs::path root;                              // the unpacked files: root / "usr/bin/vestrel", ...
  fs::path control;                           // the unpacked control files: control / "postinst", ...
  std::map<std::string, std::string> fields;  // of the control file: Version, Depends, ...
  std::string error;                          // set when the package could not be made or unpacked
};

const Package& package() {
  static const Package built = [] {
    Package p;
    p.dir = std::make_unique<TempDir>("vestrel-package");
    const auto out = p.dir->path() / "out";
    const auto made = run(command_line(
        {VESTREL_CPACK, "--config", (binary_dir() / "CPackConfig.cmake").string(), "-B", out.string()}));
    if (made.status != 0) {
      p.error = "cpack failed:\n" + made.out + made.err;
      return p;
    }
    for (const auto& entry : fs::directory_iterator(out)) {
      if (entry.path().extension() == ".deb") p.deb = entry.path();
    }
    if (p.deb.empty()) {
      p.error = "cpack made no .deb:\n" + made.out;
      return p;
    }
    p.root = p.dir->path() / "root";
    p.control = p.dir->path() / "control";
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"dpkg-deb", "-x", p.deb.string(), p.root.string()},
             {"dpkg-deb", "-e", p.deb.string(), p.control.string()},
         }) {
      const auto r = run(command_line(argv));
      if (r.status != 0) p.error += argv[1] + " failed: " + r.err;
    }
    for (const std::string field : {"Version", "Depends", "Maintainer"}) {
      auto value = run(command_line({"dpkg-deb", "-f", p.deb.string(), field})).out;
      while (!value.empty() && value.back() == '\n') value.pop_back();
      p.fields[field] = value;
    }
    return p;
  }();
  return built;
}

// The settings of one section of a unit file (last assignment wins, as systemd reads them).
std::map<std::string, std::string> unit_section(const fs::path& unit, std::string_view section) {
  std::map<std::string, std::string> settings;
  std::istringstream in(read_file(unit));
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) inside = line == "[" + std::string(section) + "]";
    const auto eq = line.find('=');
    if (!inside || line.starts_with("#") || eq == std::string::npos) continue;
    // Environment= lines add up, as systemd reads them.
    auto& value = settings[line.substr(0, eq)];
    value = line.starts_with("Environment=") && !value.empty() ? value + " " + line.substr(eq + 1)
                                                               : line.substr(eq + 1);
  }
  return settings;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// An absolute path of the installed system, as found under the unpacked root.
fs::path under_root(const fs::path& absolute) {
  return package().root / absolute.relative_path();
}

const fs::path kUnitDir = "/usr/lib/systemd/system";

// The example settings, which postinst turns into the services' settings file.
const fs::path kExample = "/usr/share/vestrel/vestrel.env.example";

// The package's services. Each must have its `settings` exactly, besides what all share.
struct ServiceCase {
  std::string unit;
  std::vector<std::string> command;  // ExecStart
  std::map<std::string, std::string> settings;
};
const std::vector<ServiceCase> kServices = {
    {"vestrel.service",
     {"/usr/bin/vestrel", "--web"},
     {{"Type", "notify"},
      {"WatchdogSec", "30"},
      {"Restart", "on-failure"},
      {"TimeoutStopSec", "15"},
      {"Environment",
       "VESTREL_LOCK_FILE=/var/lib/vestrel/vestrel.lock VESTREL_JOURNAL=/var/lib/vestrel/journal.sqlite"}}},
    {"vestrel-generate.service",
     {"/usr/bin/vestrel", "--once"},
     {{"Type", "oneshot"},
      {"TimeoutStartSec", "2h"},
      {"Environment",
       "NEXRENDER_TIMEOUT=300 VESTREL_LOCK_FILE=/var/lib/vestrel/vestrel.lock "
       "VESTREL_JOURNAL=/var/lib/vestrel/journal.sqlite"}}},
};

// The same in every service: who it runs as, where, with which settings file, and where the
// lock file that their runs take turns on lives.
const std::vector<std::string> kSharedSettings = {"User", "Group", "WorkingDirectory", "EnvironmentFile",
                                                  "StateDirectory"};

// The confinement every service has. The programs write nothing but their log and the lock file.
const std::map<std::string, std::string> kHardening = {
    {"NoNewPrivileges", "yes"}, {"ProtectSystem", "strict"}, {"ProtectHome", "yes"}, {"PrivateTmp", "yes"}};

// The package's timers, and the service each starts.
struct TimerCase {
  std::string unit;
  std::map<std::string, std::string> timer;  // its [Timer] settings, exactly these
  std::string starts;
};
const std::vector<TimerCase> kTimers = {
    {"vestrel-generate.timer",
     {{"OnCalendar", "*-*-* 06:00:00"}, {"Persistent", "true"}},
     "vestrel-generate.service"},
};

// Every unit file the package ships.
std::set<std::string> shipped_units() {
  std::set<std::string> units;
  for (const auto& entry : fs::directory_iterator(under_root(kUnitDir)))
    units.insert(entry.path().filename());
  return units;
}

// A "man:NAME(SECTION)" reference of a unit's Documentation=, as the file that man would open.
std::optional<fs::path> man_page_of(const std::string& reference) {
  static const std::regex kMan(R"(man:([A-Za-z0-9_.-]+)\(([1-8])\))");
  std::smatch m;
  if (!std::regex_match(reference, m, kMan)) return std::nullopt;
  return fs::path("/usr/share/man") / ("man" + m[2].str()) / (m[1].str() + "." + m[2].str() + ".gz");
}

class InstalledPackage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(package().error, "") << "the package could not be built"; }
};

TEST_F(InstalledPackage, ShipsTheUnitsItDescribes) {
  std::set<std::string> described;
  for (const auto& c : kServices) described.insert(c.unit);
  for (const auto& c : kTimers) described.insert(c.unit);
  EXPECT_EQ(shipped_units(), described) << "give every unit of the package a case here";
}

TEST_F(InstalledPackage, ServicesShareTheirUserSettingsAndConfinement) {
  const auto first = unit_section(under_root(kUnitDir / kServices.front().unit), "Service");
  const auto postinst = read_file(package().control / "postinst");
  for (const auto& c : kServices) {
    SCOPED_TRACE(c.unit);
    const auto unit = under_root(kUnitDir / c.unit);
    ASSERT_TRUE(fs::is_regular_file(unit));
    auto settings = unit_section(unit, "Service");

    const auto command = words(settings["ExecStart"]);
    EXPECT_EQ(command, c.command);
    ASSERT_FALSE(command.empty());
    EXPECT_TRUE(fs::is_regular_file(under_root(command[0]))) << command[0] << " is not in the package";
    for (const auto& [key, value] : c.settings) EXPECT_EQ(settings[key], value) << key;
    for (const auto& [key, value] : kHardening) EXPECT_EQ(settings[key], value) << key;
    for (const auto& key : kSharedSettings) {
      EXPECT_NE(settings[key], "") << key;
      EXPECT_EQ(settings[key], first.at(key)) << key << " differs from " << kServices.front().unit;
    }

    EXPECT_NE(settings["User"], "root");
    EXPECT_TRUE(
        fs::is_directory(under_root(settings["WorkingDirectory"]) / "src/static/fontawesome/webfonts"));

    // The settings file is not shipped (it will hold the operator's password): postinst makes it
    // from the example, after creating the service user with adduser.
    const std::string& env_file = settings["EnvironmentFile"];
    EXPECT_FALSE(fs::exists(under_root(env_file)));
    EXPECT_NE(postinst.find(env_file), std::string::npos) << "postinst does not create " << env_file;

    for (const auto& reference : words(unit_section(unit, "Unit")["Documentation"])) {
      const auto page = man_page_of(reference);
      ASSERT_TRUE(page) << reference;
      EXPECT_TRUE(fs::is_regular_file(under_root(*page)))
          << reference << ": " << *page << " is not in the package";
    }
  }
  EXPECT_NE(postinst.find(kExample.string()), std::string::npos);
  EXPECT_NE(postinst.find("adduser --system"), std::string::npos);
  EXPECT_NE(package().fields.at("Depends").find("adduser"), std::string::npos)
      << package().fields.at("Depends");
}

TEST_F(InstalledPackage, TimersStartTheirServiceOnSchedule) {
  for (const auto& c : kTimers) {
    SCOPED_TRACE(c.unit);
    const auto unit = under_root(kUnitDir / c.unit);
    ASSERT_TRUE(fs::is_regular_file(unit));
    auto timer = unit_section(unit, "Timer");
    // Without Unit=, a timer starts the service of its own name.
    const auto starts =
        timer.contains("Unit") ? timer["Unit"] : fs::path(c.unit).replace_extension(".service").string();
    timer.erase("Unit");
    EXPECT_EQ(timer, c.timer);
    EXPECT_EQ(starts, c.starts);
    EXPECT_TRUE(fs::is_regular_file(under_root(kUnitDir / starts))) << starts << " is not in the package";
    EXPECT_EQ(unit_section(unit, "Install")["WantedBy"], "timers.target");
  }
}

// The units as systemd reads them: an unknown key, a bad value or a timer that names no unit
// would be reported. The copies run the programs of the unpacked tree, since the system running
// the test has none in /usr/bin.
TEST_F(InstalledPackage, SystemdAcceptsTheUnits) {
  TempDir copies("vestrel-units");
  std::vector<std::string> argv = {"systemd-analyze", "verify", "--man=no"};
  for (const auto& unit : shipped_units()) {
    auto text = read_file(under_root(kUnitDir / unit));
    text = std::regex_replace(text, std::regex("^ExecStart=/", std::regex::multiline),
                              "ExecStart=" + package().root.string() + "/");
    argv.push_back(copies.write(unit, text).string());
  }
  const auto verified = run_tool(argv);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->status, 0) << verified->out << verified->err;
  EXPECT_EQ(verified->out + verified->err, "");
}

// The arguments of every call of `tool` in a maintainer script: "deb-systemd-invoke stop a b"
// gives {"stop", "a", "b"}.
std::vector<std::vector<std::string>> calls_of(const std::string& script, const std::string& tool) {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(script);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(tool + " ");
    if (at == std::string::npos || line.find('#') < at) continue;
    std::vector<std::string> args;
    for (const auto& w : words(line.substr(at + tool.size()))) {
      if (w.starts_with(">") || w == "||" || w == ";") break;
      args.push_back(w);
    }
    calls.push_back(args);
  }
  return calls;
}

// dh_installsystemd's way for units installed with --no-enable and --no-start: postinst records
// every unit with deb-systemd-helper and starts none, prerm stops them all on removal, postrm
// forgets them on purge. An upgrade restarts what was running, except a one-time run: begun
// again, it would post the jobs it had already posted a second time.
TEST_F(InstalledPackage, MaintainerScriptsHandleEveryUnitAndStartNone) {
  const auto postinst = read_file(package().control / "postinst");
  const auto prerm = read_file(package().control / "prerm");
  const auto postrm = read_file(package().control / "postrm");
  const auto units = shipped_units();

  EXPECT_NE(postinst.find("deb-systemd-helper update-state"), std::string::npos);
  std::set<std::string> restarted;
  for (const auto& call : calls_of(postinst, "deb-systemd-invoke")) {
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(call[0], "try-restart") << "postinst must start nothing that was not running";
    restarted.insert(call.begin() + 1, call.end());
  }
  for (const auto& c : kServices) {
    SCOPED_TRACE(c.unit);
    const bool one_time = c.settings.contains("Type") && c.settings.at("Type") == "oneshot";
    EXPECT_EQ(restarted.contains(c.unit), !one_time);
  }
  for (const auto& c : kTimers) EXPECT_TRUE(restarted.contains(c.unit)) << c.unit;

  // One call each, naming every unit.
  const auto only_call = [](const std::string& script, const std::string& tool, const std::string& verb) {
    const auto calls = calls_of(script, tool);
    EXPECT_EQ(calls.size(), 1u) << script;
    if (calls.size() != 1 || calls[0].empty()) return std::set<std::string>{};
    EXPECT_EQ(calls[0].front(), verb) << script;
    return std::set<std::string>(calls[0].begin() + 1, calls[0].end());
  };
  const auto stopped = only_call(prerm, "deb-systemd-invoke", "stop");
  const auto purged = only_call(postrm, "deb-systemd-helper", "purge");
  for (const auto& unit : units) {
    SCOPED_TRACE(unit);
    EXPECT_NE(postinst.find(unit), std::string::npos) << "postinst does not record it";
    EXPECT_TRUE(stopped.contains(unit)) << "prerm does not stop it";
    EXPECT_TRUE(purged.contains(unit)) << "postrm does not purge it";
  }
}

TEST_F(InstalledPackage, LintianFindsNoErrorOrWarning) {
  const auto lint = run_tool({"lintian", "--no-cfg", "--fail-on", "error,warning", package().deb.string()});
  ASSERT_TRUE(lint);
  EXPECT_EQ(lint->status, 0) << lint->out << lint->err;
  EXPECT_EQ(lint->out, "");
}

// The paragraphs of a machine-readable copyright file, each as field -> value (continuation
// lines joined with "\n").
std::vector<std::map<std::string, std::string>> copyright_paragraphs(const std::string& text) {
  std::vector<std::map<std::string, std::string>> paragraphs(1);
  std::string field;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      if (!paragraphs.back().empty()) paragraphs.emplace_back();
    } else if (line.starts_with(" ") && !field.empty()) {
      paragraphs.back()[field] += "\n" + line.substr(1);
    } else {
      const auto colon = line.find(':');
      field = line.substr(0, colon);
      paragraphs.back()[field] = colon == std::string::npos ? "" : line.substr(colon + 1);
    }
  }
  if (paragraphs.back().empty()) paragraphs.pop_back();
  return paragraphs;
}

std::string first_line(const std::string& value) {
  const auto start = value.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  return value.substr(start,
                      value.find('\n') == std::string::npos ? std::string::npos : value.find('\n') - start);
}

TEST_F(InstalledPackage, CopyrightIsMachineReadableAndGivesTheFontsTheirLicence) {
  const auto paragraphs = copyright_paragraphs(read_file(under_root("/usr/share/doc/vestrel/copyright")));
  ASSERT_FALSE(paragraphs.empty());
  EXPECT_EQ(first_line(paragraphs[0].at("Format")),
            "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");

  // A licence named without its text needs a paragraph of its own that gives it.
  std::set<std::string> with_text;
  std::vector<std::pair<std::vector<std::string>, std::string>> files;  // patterns, licence
  for (const auto& p : paragraphs) {
    if (!p.contains("License")) continue;
    const auto licence = first_line(p.at("License"));
    if (p.at("License").find('\n') != std::string::npos) with_text.insert(licence);
    if (p.contains("Files")) {
      EXPECT_TRUE(p.contains("Copyright")) << licence;
      files.emplace_back(words(p.at("Files")), licence);
    }
  }
  ASSERT_FALSE(files.empty());
  for (const auto& [patterns, licence] : files)
    EXPECT_TRUE(with_text.contains(licence)) << licence << " has no text";

  // The last paragraph that matches a file is the one that applies to it.
  const auto licence_of = [&](const std::string& path) {
    std::string found;
    for (const auto& [patterns, licence] : files) {
      for (const auto& pattern : patterns) {
        if (::fnmatch(pattern.c_str(), path.c_str(), 0) == 0) found = licence;
      }
    }
    return found;
  };
  const auto fonts = under_root("/usr/share/vestrel/src/static/fontawesome/webfonts");
  std::size_t count = 0;
  for (const auto& font : fs::directory_iterator(fonts)) {
    SCOPED_TRACE(font.path().filename().string());
    ++count;
    EXPECT_EQ(licence_of("src/static/fontawesome/webfonts/" + font.path().filename().string()), "OFL-1.1");
  }
  EXPECT_GT(count, 0u);
  EXPECT_NE(licence_of("src/app/main.cpp"), "") << "Vestrel's own files have no licence";
}

TEST_F(InstalledPackage, ChangelogEntryIsThePackagesVersion) {
  const auto unzipped =
      run(command_line({"gzip", "-dc", under_root("/usr/share/doc/vestrel/changelog.gz").string()}));
  ASSERT_EQ(unzipped.status, 0) << unzipped.err;
  TempDir dir("vestrel-changelog");
  const auto changelog = dir.write("changelog", unzipped.out);
  for (const auto& [field, expected] : std::vector<std::pair<std::string, std::string>>{
           {"Source", "vestrel"},
           {"Version", package().fields.at("Version")},
           {"Maintainer", package().fields.at("Maintainer")},
       }) {
    SCOPED_TRACE(field);
    const auto parsed = run_tool({"dpkg-parsechangelog", "-l", changelog.string(), "-S", field});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->status, 0) << parsed->err;
    EXPECT_EQ(parsed->out, expected + "\n");
  }
  const auto version = run(command_line({under_root("/usr/bin/vestrel").string(), "--version"}, true));
  EXPECT_EQ(version.out, "vestrel " + package().fields.at("Version") + "\n");
}

// A manual page as man shows it, on lines long enough not to be broken or hyphenated.
std::optional<RunResult> render_man_page(const fs::path& page) {
  ProcessOptions options = command_line({"man", "-l", page.string()}, true);
  options.env["MANWIDTH"] = "1000";
  options.env["LC_ALL"] = "C.UTF-8";
  try {
    return run(std::move(options));
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << e.what() << " (scripts/setup installs man-db)";
    return std::nullopt;
  }
}

// The lines of one section (a heading at the left margin, up to the next) of a rendered page.
std::string man_section(const std::string& page, const std::string& heading) {
  std::string out;
  bool inside = false;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ')
      inside = line == heading;
    else if (inside)
      out += line + "\n";
  }
  return out;
}

TEST_F(InstalledPackage, ManualPagesDescribeTheInstalledPrograms) {
  for (const std::string program : {"vestrel", "vestrel-preview"}) {
    SCOPED_TRACE(program);
    const auto page = under_root("/usr/share/man/man1/" + program + ".1.gz");
    ASSERT_TRUE(fs::is_regular_file(page));
    const auto shown = render_man_page(page);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, 0) << shown->err;
    EXPECT_EQ(shown->err, "");
    EXPECT_NE(shown->out.find(program + " " + package().fields.at("Version")), std::string::npos)
        << "the page is not the one of this version:\n"
        << shown->out;

    // Every option the installed program knows.
    const auto help = run(command_line({under_root("/usr/bin/" + program).string(), "--help"}, true));
    const auto options = man_section(shown->out, "OPTIONS");
    static const std::regex kLongOption("--[a-z][a-z-]*");
    std::size_t count = 0;
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), kLongOption);
         it != std::sregex_iterator(); ++it) {
      ++count;
      EXPECT_NE(options.find(it->str()), std::string::npos) << it->str() << " is not in OPTIONS:\n"
                                                            << options;
    }
    EXPECT_GT(count, 0u) << help.out;
  }

  // Every setting of the example, those commented out too, has its entry in ENVIRONMENT.
  const auto shown = render_man_page(under_root("/usr/share/man/man1/vestrel.1.gz"));
  ASSERT_TRUE(shown);
  const auto environment = man_section(shown->out, "ENVIRONMENT");
  static const std::regex kSetting("^#?([A-Z][A-Z0-9_]*)=", std::regex::multiline);
  const auto example = read_file(under_root(kExample));
  std::size_t count = 0;
  for (auto it = std::sregex_iterator(example.begin(), example.end(), kSetting); it != std::sregex_iterator();
       ++it) {
    ++count;
    EXPECT_NE(environment.find((*it)[1].str()), std::string::npos)
        << (*it)[1].str() << " is not in ENVIRONMENT";
  }
  EXPECT_GT(count, 10u);
}

// One file serves vestrel's .env loader and systemd's EnvironmentFile, which differ on bare
// values: systemd drops backslashes in them and keeps a " # ..." as part of the value, vestrel
// keeps the backslashes and cuts the comment; double quotes escape differently too.
void expect_read_alike_by_both_readers(const std::string& text) {
  std::size_t assignments = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("#")) continue;
    ++assignments;
    SCOPED_TRACE(line);
    const auto value = line.substr(line.find('=') + 1);
    if (value.starts_with("'")) continue;
    EXPECT_EQ(value.find('\\'), std::string::npos) << "put a value with backslashes in single quotes";
    EXPECT_EQ(value.find(" #"), std::string::npos) << "keep comments on lines of their own";
    EXPECT_FALSE(value.starts_with("\"")) << "use single quotes";
  }
  // vestrel stops reading at a line it cannot parse: every assignment must come through.
  EXPECT_EQ(parse_dotenv(text).size(), assignments);
}

TEST_F(InstalledPackage, ExampleSettingsReadAlikeByVestrelAndSystemd) {
  ASSERT_TRUE(fs::is_regular_file(under_root(kExample)));
  expect_read_alike_by_both_readers(read_file(under_root(kExample)));
}

TEST_F(InstalledPackage, ServiceCommandServesDashboardAndFontsFromItsWorkingDirectory) {
  for (const std::string program : {"vestrel", "vestrel-preview"}) {
    SCOPED_TRACE(program);
    const auto installed = run(command_line({under_root("/usr/bin/" + program).string(), "--version"}, true));
    const auto built = run(command_line({(binary_dir() / program).string(), "--version"}, true));
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, built.out);
    EXPECT_TRUE(installed.out.starts_with(program + " ")) << installed.out;
  }

  // As systemd starts it: the unit's command in the unit's directory with the example settings
  // as its environment, on a port of the system's choosing and with the line that tells which.
  auto settings = unit_section(under_root(kUnitDir / "vestrel.service"), "Service");
  const auto command = words(settings["ExecStart"]);
  ASSERT_EQ(command.size(), 2u) << settings["ExecStart"];
  ProcessOptions options;
  options.argv = {under_root(command[0]).string(), command[1]};
  options.cwd = under_root(settings["WorkingDirectory"]);
  options.clean_env = true;
  for (const auto& entry : parse_dotenv(read_file(under_root(kExample))))
    options.env[entry.key] = entry.value;
  options.env["WEB_PORT"] = "0";
  options.env["VESTREL_LOG"] = "info,vestrel::web=debug";
  Process vestrel(std::move(options));
  constexpr std::string_view kReady = "Accepting connections on port ";
  ASSERT_TRUE(vestrel.wait_for_stderr(kReady)) << vestrel.err();
  const auto err = vestrel.err();
  const int port = std::stoi(err.substr(err.find(kReady) + kReady.size()));

  const auto font = web_test::fetch(port, "GET", "/static/fontawesome/webfonts/fa-solid-900.woff2");
  EXPECT_EQ(font.status, 200);
  EXPECT_EQ(font.header("content-type"), "font/woff2");
  EXPECT_TRUE(font.body == read_file(source_dir() / "src/static/fontawesome/webfonts/fa-solid-900.woff2"))
      << "the served font differs from the one set-up copied (" << font.body.size() << " bytes)";

  const auto page = web_test::fetch(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Generate New Jobs"), std::string::npos);
}

}  // namespace
}  // namespace vestrel::testing
