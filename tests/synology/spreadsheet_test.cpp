// Search and export against the fake DSM: the form bodies, the export URL, the item chosen and
// every failure text of finding the spreadsheet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "core/logging.hpp"
#include "fake_nas.hpp"
#include "synology/nas_client.hpp"
#include "synology/spreadsheet.hpp"

namespace vestrel::synology {
namespace {

using synology_test::FakeNas;
using synology_test::Loop;

// Searches and exports run through a real NasClient against a fake NAS that the whole suite
// shares. A login obtains the session id, find_spreadsheet posts a search and picks an item, and
// that item's id and name go to export_spreadsheet. The tests then compare results, the requests
// the fake recorded and the captured log lines. Since the fake keeps requests, faults and item
// lists until it is reset, a row that sets its own must reset first, log in and only then call
// control.
constexpr std::string_view kExportSid = "Q2sWvRz8-M4Lb_7nXc0Tq1eYh5UoJk9PfAiG3dN6";
// The length is explicit because the bytes contain NULs, at which a plain literal would be cut. It
// must equal the literal's 24 bytes, and the log line "Received 24 bytes" depends on it.
const std::string kExportedBytes("PK\x03\x04\x14\x00 workbook \x00\xff bytes", 24);

class SpreadsheetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("vestrel-nas");
    fake_ = new FakeNas(
        {"--sid", std::string(kExportSid), "--workbook", dir_->write("book.xlsx", kExportedBytes).string()});
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete dir_;
  }
  void SetUp() override {
    fake_->reset();
    nas_.emplace(NasClient::create(loop_.executor(), fake_->base_url()));
  }

  void login() {
    auto done = loop_.run(nas_->login("operator", "s3cret-Pass"));
    // The assertion returns from this helper only; the calling test carries on after a failed
    // login.
    ASSERT_TRUE(done) << done.error().display();
  }

  // find_spreadsheet's item as "id|name", or its failure text.
  std::string find(std::string nas_file) {
    auto found = loop_.run(find_spreadsheet(*nas_, std::move(nas_file)));
    return found ? found->file_id + "|" + found->name : found.error().message();
  }

  static FakeNas* fake_;
  static testing::TempDir* dir_;
  // Declared before the client, which was created with this loop's executor, so the loop is
  // destroyed after it.
  Loop loop_;
  std::optional<NasClient> nas_;
};

FakeNas* SpreadsheetTest::fake_ = nullptr;
testing::TempDir* SpreadsheetTest::dir_ = nullptr;

TEST_F(SpreadsheetTest, FindsAndExportsWithFormPosts) {
  login();
  // The capture starts after the login, so the list of messages below begins with the search.
  log::LogCapture capture("vestrel::processor=info,vestrel::synology=debug");
  // The search also finds a spreadsheet of the same name in another folder, listed first.
  EXPECT_EQ(find("/Team Folder/Broadcast/Schedule.osheet"), "882614125167948399|Schedule.osheet");
  auto bytes = loop_.run(export_spreadsheet(*nas_, "882614125167948399", "Schedule.osheet"));
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(*bytes, kExportedBytes);

  const auto sent = fake_->requests();
  // Login, search and export make three requests. The count is asserted before indexing, and the
  // loop below adds 1 to skip the login.
  ASSERT_EQ(sent.size(), 3u);
  const std::string sid(kExportSid);
  struct Expected {
    std::string path, body;
  };
  // The bodies are compared whole, so parameter order counts too. The item's id travels in the
  // body as "id:" plus the number, while its name appears only in the URL path.
  const std::vector<Expected> expected = {
      {"/webapi/entry.cgi",
       "api=SYNO.SynologyDrive.Files&method=search&version=2&keyword=Schedule&_sid=" + sid},
      {"/webapi/entry.cgi/Schedule.xlsx",
       "api=SYNO.Office.Export&method=download&version=1&path=id:882614125167948399&_sid=" + sid},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = sent[i + 1];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, expected[i].path);
    // Parameters, the session id among them, go in the body and not in the URL; the logged export
    // URL therefore shows no session id.
    EXPECT_FALSE(r.query);
    EXPECT_EQ(r.headers.at("content-type").as_string(), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.body, expected[i].body);
  }

  const auto base = fake_->base_url();
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "Searching for file: /team-folders/Broadcast/Schedule.osheet",
                                    "Searching for file: Schedule",
                                    "Found file: Schedule.osheet",
                                    "Exporting file from Synology Office to Excel format (in-memory)...",
                                    "Export URL: " + base + "/webapi/entry.cgi/Schedule.xlsx",
                                    "Received 24 bytes",
                                }));
}

TEST_F(SpreadsheetTest, NamesWithSpacesAndNonAsciiLetters) {
  login();
  struct Case {
    const char* name;
    std::string nas_file, found, keyword_sent, export_path;
  };
  // The same name is encoded in two ways. In the search body "&" separates parameters and must
  // become %26, but in the export path it stays raw. The "&" that ends keyword_sent makes sure the
  // value stops there.
  const std::vector<Case> cases = {
      {"spaces in folder and name", "/Team Folder/Promo Plans/Weekly Schedule.osheet",
       "882614125167948412|Weekly Schedule.osheet", "keyword=Weekly%20Schedule&",
       "/webapi/entry.cgi/Weekly%20Schedule.xlsx"},
      {"non-ASCII and ampersand", "/Team Folder/Broadcast/Ünterhaltung & Sport.osheet",
       "882614125167948471|Ünterhaltung & Sport.osheet", "keyword=%C3%9Cnterhaltung%20%26%20Sport&",
       "/webapi/entry.cgi/%C3%9Cnterhaltung%20&%20Sport.xlsx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = find(c.nas_file);
    // Fatal, because a failure text has no "|" to split at.
    ASSERT_EQ(found, c.found);
    const auto bar = found.find('|');
    auto bytes = loop_.run(export_spreadsheet(*nas_, found.substr(0, bar), found.substr(bar + 1)));
    ASSERT_TRUE(bytes) << bytes.error().display();
    const auto sent = fake_->requests();
    // Requests pile up across the rows, so they are counted from the end: the export is last and
    // the search just before it.
    EXPECT_THAT(sent.at(sent.size() - 2).body, ::testing::HasSubstr(c.keyword_sent));
    EXPECT_EQ(sent.back().path, c.export_path);
  }
}

TEST_F(SpreadsheetTest, FolderSpacesRemovedOrKeptByDsm) {
  // DSM may display a folder name with or without its spaces; the spelling without them wins.
  const auto item = [](const char* id, const char* path) {
    // Doubled braces are fmt's way to write literal ones. The path is passed before the id because
    // display_path comes first in the text, the reverse of the lambda's parameters.
    return fmt::format(R"({{"display_path":"{}","file_id":"{}","name":"Weekly Schedule.osheet"}})", path, id);
  };
  const std::string removed = "/team-folders/PromoPlans/Weekly Schedule.osheet";
  const std::string kept = "/team-folders/Promo Plans/Weekly Schedule.osheet";
  const std::string other = "/team-folders/Broadcast/Weekly Schedule.osheet";
  struct Case {
    const char* name;
    std::string nas_file;
    std::vector<std::string> items;
    std::string searched;  // the path the info line names
    std::string found;     // "id|name" or the failure text
  };
  // The spelling without spaces wins wherever it stands: with the kept one as item 1 and the
  // removed one as items 2 and 3, item 2 is chosen. Within one spelling the first item wins.
  // Spaces are compared exactly, so "Promo  Plans" with two spaces matches neither.
  const std::vector<Case> cases = {
      {"folder without spaces",
       "/Team Folder/Broadcast/Weekly Schedule.osheet",
       {item("1", kept.c_str()), item("2", other.c_str())},
       other,
       "2|Weekly Schedule.osheet"},
      {"DSM shows the spaces removed",
       "/Team Folder/Promo Plans/Weekly Schedule.osheet",
       {item("1", other.c_str()), item("2", removed.c_str())},
       removed,
       "2|Weekly Schedule.osheet"},
      {"DSM shows the spaces kept",
       "/Team Folder/Promo Plans/Weekly Schedule.osheet",
       {item("1", other.c_str()), item("2", kept.c_str()), item("3", kept.c_str())},
       removed,
       "2|Weekly Schedule.osheet"},
      {"both listed, kept first",
       "/Team Folder/Promo Plans/Weekly Schedule.osheet",
       {item("1", kept.c_str()), item("2", removed.c_str()), item("3", removed.c_str())},
       removed,
       "2|Weekly Schedule.osheet"},
      {"neither listed",
       "/Team Folder/Promo Plans/Weekly Schedule.osheet",
       {item("1", other.c_str()), item("2", "/team-folders/Promo  Plans/Weekly Schedule.osheet")},
       removed,
       "File not found at: " + removed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    login();
    fake_->control(fmt::format(R"({{"items":[{}]}})", fmt::join(c.items, ",")));
    log::LogCapture capture("vestrel::processor=info");
    EXPECT_EQ(find(c.nas_file), c.found);
    // Calling front() on an empty list is undefined, so this must stop the test first.
    ASSERT_FALSE(capture.messages().empty());
    // The log names the spelling without spaces even when the item found has them.
    EXPECT_EQ(capture.messages().front(), "Searching for file: " + c.searched);
  }
}

TEST_F(SpreadsheetTest, FailuresOfFindingTheSpreadsheet) {
  struct Case {
    const char* name;
    std::string control;
    std::string nas_file;
    std::string expected;
  };
  const std::string schedule = "/Team Folder/Broadcast/Schedule.osheet";
  // Rows with "{}" keep the fake's own files. A body that is not JSON gives a format failure,
  // except under an error status, where the status becomes the code and the page becomes the
  // message. Inside a fault, the reply is JSON within a JSON string, hence the escaped quotes.
  const std::vector<Case> cases = {
      {"nothing found", "{}", "/Team Folder/Broadcast/Missing.osheet", "File 'Missing.osheet' not found"},
      {"found elsewhere only", "{}", "/Team Folder/Archive/Schedule.osheet",
       "File not found at: /team-folders/Archive/Schedule.osheet"},
      {"reply without items", R"({"faults":{"search":"data:{\"total\":0}"}})", schedule,
       "No items in search result"},
      {"file_id a number",
       R"({"items":[{"display_path":"/team-folders/Broadcast/Schedule.osheet","file_id":882614125167948399,"name":"Schedule.osheet"}]})",
       schedule, "Missing file_id"},
      {"no name", R"({"items":[{"display_path":"/team-folders/Broadcast/Schedule.osheet","file_id":"1"}]})",
       schedule, "Missing name"},
      {"search refused", R"({"faults":{"search":"fail:408"}})", schedule,
       R"t(API error: code 408 - Some("Some({\"code\":408})"))t"},
      {"search refused without error", R"({"faults":{"search":"fail-bare"}})", schedule,
       R"t(API error: code -1 - Some("None"))t"},
      {"search reply not JSON", R"({"faults":{"search":"malformed"}})", schedule,
       "Invalid response format: the reply is not valid JSON (incomplete JSON)"},
      {"search answered with an error page", R"({"faults":{"search":"status:503"}})", schedule,
       R"t(API error: code 503 - Some("<html><head><title>503</title></head><body><h1>503</h1><p>The server could not handle POST /webapi/entry.cgi</p></body></html>"))t"},
      // The status of a search reply that is JSON is not looked at; its body decides.
      {"error status with a good body",
       R"({"faults":{"search":"reply:500:{\"success\":true,\"data\":{\"items\":[{\"display_path\":\"/team-folders/Broadcast/Schedule.osheet\",\"file_id\":\"7\",\"name\":\"Schedule.osheet\"}]}}"}})",
       schedule, "7|Schedule.osheet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    login();
    fake_->control(c.control);
    EXPECT_EQ(find(c.nas_file), c.expected);
  }
}

// Without a login the client does not refuse by itself: it sends the search with an empty _sid,
// and the fake answers with code 119. That search is also the first recorded request.
TEST_F(SpreadsheetTest, SearchWithoutSessionSendsAnEmptySid) {
  EXPECT_EQ(find("/Team Folder/Broadcast/Schedule.osheet"),
            R"t(API error: code 119 - Some("Some({\"code\":119})"))t");
  EXPECT_EQ(fake_->requests().at(0).body,
            "api=SYNO.SynologyDrive.Files&method=search&version=2&keyword=Schedule&_sid=");
}

// Here the HTTP status decides, unlike in a search: 502 becomes the error's code and the body its
// message, while any content under status 200 counts as the workbook.
TEST_F(SpreadsheetTest, ExportFailures) {
  struct Case {
    const char* name;
    std::string control;
    std::string outcome;  // the display text, or the bytes returned
  };
  const std::vector<Case> cases = {
      // DSM's error document comes with status 200 and is handed on as the workbook's bytes.
      {"export refused", R"({"faults":{"export":"fail:1002"}})",
       R"({"success":false,"error":{"code":1002}})"},
      {"error status", R"({"faults":{"export":"reply:502:Bad Gateway"}})",
       R"(API error: code 502 - Some("Bad Gateway"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    login();
    fake_->control(c.control);
    // The id and name are given directly, so no search runs and only the export fault matters.
    auto bytes = loop_.run(export_spreadsheet(*nas_, "882614125167948399", "Schedule.osheet"));
    EXPECT_EQ(bytes ? *bytes : bytes.error().display(), c.outcome);
  }
}

}  // namespace
}  // namespace vestrel::synology
