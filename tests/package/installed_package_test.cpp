// The Debian package as this build makes it (cpack), unpacked with dpkg-deb into a temporary
// root. The service unit must name files the package ships, the programs must run from the
// unpacked tree, and the service's command in the service's working directory, with the shipped
// example settings, must serve the dashboard and its icon fonts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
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

// The unpacked package, made once for all tests of this file.
struct Package {
  std::unique_ptr<TempDir> dir;
  fs::path root;     // the unpacked files: root / "usr/bin/vestrel", ...
  fs::path control;  // the unpacked control files: control / "postinst", ...
  std::string depends;
  std::string error;  // set when the package could not be made or unpacked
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
    std::optional<fs::path> deb;
    for (const auto& entry : fs::directory_iterator(out)) {
      if (entry.path().extension() == ".deb") deb = entry.path();
    }
    if (!deb) {
      p.error = "cpack made no .deb:\n" + made.out;
      return p;
    }
    p.root = p.dir->path() / "root";
    p.control = p.dir->path() / "control";
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"dpkg-deb", "-x", deb->string(), p.root.string()},
             {"dpkg-deb", "-e", deb->string(), p.control.string()},
         }) {
      const auto r = run(command_line(argv));
      if (r.status != 0) p.error += argv[1] + " failed: " + r.err;
    }
    const auto fields = run(command_line({"dpkg-deb", "-f", deb->string(), "Depends"}));
    p.depends = fields.out;
    return p;
  }();
  return built;
}

// The [Service] settings of a unit file (last assignment wins, as systemd reads them).
std::map<std::string, std::string> service_settings(const fs::path& unit) {
  std::map<std::string, std::string> settings;
  std::istringstream in(read_file(unit));
  bool in_service = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) in_service = line == "[Service]";
    const auto eq = line.find('=');
    if (!in_service || line.starts_with("#") || eq == std::string::npos) continue;
    settings[line.substr(0, eq)] = line.substr(eq + 1);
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

// The example settings, which postinst turns into the service's settings file.
const fs::path kExample = "/usr/share/vestrel/vestrel.env.example";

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

class InstalledPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(package().error, "") << "the package could not be built";
    const auto unit = under_root("/usr/lib/systemd/system/vestrel.service");
    ASSERT_TRUE(fs::exists(unit));
    settings = service_settings(unit);
    command = words(settings["ExecStart"]);
    ASSERT_EQ(command.size(), 2u) << settings["ExecStart"];
  }
  std::map<std::string, std::string> settings;  // of the unit's [Service] section
  std::vector<std::string> command;             // ExecStart
};

TEST_F(InstalledPackage, ShipsWhatItsUnitAndPostinstName) {
  EXPECT_TRUE(fs::is_regular_file(under_root(command[0]))) << command[0] << " is not in the package";
  EXPECT_EQ(command[1], "--web");
  EXPECT_NE(settings["User"], "");
  EXPECT_NE(settings["User"], "root");
  EXPECT_TRUE(fs::is_directory(under_root(settings["WorkingDirectory"]) / "src/static/fontawesome/webfonts"));

  // The settings file is not shipped (it will hold the operator's password): postinst makes it
  // from the example, after creating the service user with adduser.
  const std::string& env_file = settings["EnvironmentFile"];
  ASSERT_FALSE(env_file.empty());
  EXPECT_FALSE(fs::exists(under_root(env_file)));
  const auto postinst = read_file(package().control / "postinst");
  EXPECT_NE(postinst.find(env_file), std::string::npos) << "postinst does not create " << env_file;
  EXPECT_NE(postinst.find(kExample.string()), std::string::npos);
  EXPECT_NE(postinst.find("adduser --system"), std::string::npos);
  EXPECT_NE(package().depends.find("adduser"), std::string::npos) << package().depends;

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
