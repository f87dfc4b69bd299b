// `vestrel --web` while its font folder goes missing, becomes unreadable or is swapped for a
// link: a font that cannot be read is a 404, and no request reaches a file beyond the folder
// that is served, whatever the request path or the links in it say.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "harness.hpp"

namespace vestrel::resilience {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The server's working directory: the font folder below it, an .env with the NAS password beside
// it (as an operator keeps it), and a folder elsewhere with fonts of its own next to a secret.
class FontFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Readable by the unprivileged user the server runs as when the test runs as root.
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    cwd = temp.path() / "app";
    fonts = cwd / "src/static/fontawesome/webfonts";
    temp.write("app/src/static/fontawesome/webfonts/fa-solid-900.woff2", "SOLID");
    temp.write("app/.env", "NAS_PASS=" + std::string(kSecret) + "\n");
    temp.write("elsewhere/fonts/fa-brands-400.woff2", "BRANDS");
    temp.write("elsewhere/private.key", kSecret);
    fs::create_symlink(temp.path() / "elsewhere/private.key", temp.path() / "elsewhere/fonts/key.woff2");
    for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
      if (entry.is_symlink()) continue;
      fs::permissions(
          entry.path(),
          fs::perms::group_read | fs::perms::others_read |
              (entry.is_directory() ? fs::perms::group_exec | fs::perms::others_exec : fs::perms::none),
          fs::perm_options::add);
    }
    start_server();
  }

  void start_server() {
    testing::ProcessOptions options;
    // As root every permission check passes, so the server runs as nobody to meet chmod 000.
    if (::geteuid() == 0) {
      if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root without setpriv";
      options.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    options.argv.push_back(testing::vestrel_binary());
    options.argv.push_back("--web");
    options.env = testing::full_config_env();
    options.env["WEB_PORT"] = "0";
    options.env["VESTREL_LOG"] = "info,vestrel::web=debug";
    options.cwd = cwd;
    server = std::make_unique<testing::Process>(std::move(options));
    ASSERT_TRUE(server->wait_for_stderr("Accepting connections on port", 30s)) << server->err();
    std::smatch m;
    const std::string err = server->err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("Accepting connections on port (\\d+)")));
    port = std::stoi(m[1]);
  }

  web_test::Answer get(std::string_view path) {
    return web_test::fetch(port, "GET", "/static/fontawesome/webfonts/" + std::string(path));
  }

  void replace_fonts_with_link_to(const fs::path& target) {
    fs::remove_all(fonts);
    fs::create_symlink(target, fonts);
  }

  static constexpr std::string_view kSecret = "PRIVATE-2f8e41c9";
  testing::TempDir temp{"vestrel-font-folder"};
  fs::path cwd, fonts;
  std::unique_ptr<testing::Process> server;
  int port = 0;
};

// What reaches outside the folder being served, from every angle a path or a link offers.
const std::vector<std::string> kEscapes = {
    "../../../../.env",
    "%2e%2e/%2e%2e/%2e%2e/%2e%2e/.env",
    "..%2f..%2f..%2f..%2f.env",
    "key.woff2",
    "../private.key",
    "..%2fprivate.key",
    "/etc/passwd",
    "/" + std::string("../") + "../private.key",
};

TEST_F(FontFolder, PresentFolderServesItsFontsOnly) {
  const auto answer = get("fa-solid-900.woff2");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "SOLID");
  EXPECT_EQ(answer.header("content-type"), "font/woff2");
  for (const auto& path : kEscapes) {
    SCOPED_TRACE(path);
    const auto refused = get(path);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, "");
  }
}

TEST_F(FontFolder, MissingOrUnreadableFolderAndFontAre404) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"font file unreadable",
       [](const fs::path& f) { fs::permissions(f / "fa-solid-900.woff2", fs::perms::none); }},
      {"folder unreadable", [](const fs::path& f) { fs::permissions(f, fs::perms::none); }},
      {"folder missing", [](const fs::path& f) { fs::remove_all(f); }},
      {"folder is a dangling link",
       [](const fs::path& f) {
         fs::remove_all(f);
         fs::create_symlink(f.parent_path() / "gone", f);
       }},
      {"folder is a link to a file",
       [this](const fs::path& f) {
         fs::remove_all(f);
         fs::create_symlink(cwd / ".env", f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp.write("app/src/static/fontawesome/webfonts/fa-solid-900.woff2", "SOLID");
    fs::permissions(fonts / "fa-solid-900.woff2", fs::perms::owner_read | fs::perms::others_read);
    ASSERT_EQ(get("fa-solid-900.woff2").status, 200);
    c.damage(fonts);
    for (const std::string& path : {std::string("fa-solid-900.woff2"), std::string("x.woff2")}) {
      const auto answer = get(path);
      EXPECT_EQ(answer.status, 404) << path;
      EXPECT_EQ(answer.body, "");
    }
    // Put things back for the next case.
    if (fs::is_symlink(fonts)) fs::remove(fonts);
    if (fs::exists(fonts))
      fs::permissions(fonts, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }
  // The server answered every case and is still there, with nothing logged as a failure.
  EXPECT_TRUE(server->running());
  EXPECT_THAT(server->err(), Not(HasSubstr("ERROR")));
}

TEST_F(FontFolder, FolderReplacedByALinkServesOnlyWhatIsBelowTheLinkedFolder) {
  // The operator's link is the folder (the demo links the checkout's fonts this way); what lies
  // beside its target, and links inside it that lead out, stay out of reach.
  replace_fonts_with_link_to(temp.path() / "elsewhere/fonts");
  const auto answer = get("fa-brands-400.woff2");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "BRANDS");
  EXPECT_EQ(get("fa-solid-900.woff2").status, 404);
  for (const auto& path : kEscapes) {
    SCOPED_TRACE(path);
    const auto refused = get(path);
    EXPECT_EQ(refused.status, 404);
    EXPECT_THAT(refused.body, Not(HasSubstr(kSecret)));
  }
}

}  // namespace
}  // namespace vestrel::resilience
