/*
 * Calls the preview tool's two printing functions inside the test process and compares status,
 * standard output and standard error with fixed text. TemplateEnvironment puts the template
 * settings into the process environment, capture() redirects both streams around one call, and
 * each test checks the Printed that comes back. The environment belongs to the whole process, so a
 * test that needs the settings creates its TemplateEnvironment before it calls capture().
 */
#include "app/preview_jobs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fixture_schedule.hpp"
#include "process.hpp"

namespace vestrel::testing {
namespace {

// Sets the template settings of fixture_config() for the life of the object.
class TemplateEnvironment {
 public:
  TemplateEnvironment() {
    const Config config = fixture_config();
    // Each table entry pairs a variable's name with a member pointer, so config.*setting.member
    // reads the value that goes with the name.
    for (const auto& setting : kTemplateSettings) set(setting.name, config.*setting.member);
  }
  // Unsets the names and does not put earlier values back. A name the test has already unset does
  // no harm here, as unsetenv accepts it.
  ~TemplateEnvironment() {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }

 private:
  // The last argument of setenv makes it replace a value inherited from the shell.
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }
  std::vector<std::string> names_;
};

struct Printed {
  int status;
  std::string out;
  std::string err;
};

// Googletest allows one capture per stream at a time, so both are ended before returning; this
// lets the loops below call it repeatedly.
template <class F>
Printed capture(F print) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = print();
  std::string out = ::testing::internal::GetCapturedStdout();
  return {status, std::move(out), ::testing::internal::GetCapturedStderr()};
}

TEST(PreviewJobs, DocumentsAreExactlyWhatARunWouldPost) {
  TemplateEnvironment env;
  const auto printed = capture([] { return tools::print_job_documents(fixture_workbook()); });
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out, read_file(source_dir() / "tests/jobs/golden/fixture_jobs.jsonl"));
  EXPECT_EQ(printed.err, "");
}

TEST(PreviewJobs, DocumentsNeedEveryTemplateSettingButNothingElse) {
  for (const char* name : {"OUTPUT_FOLDER", "TEMPLATE_DOUBLE_SRC", "TEMPLATE_SINGLE_SRC",
                           "TEMPLATE_COMPOSITION", "TEMPLATE_OUTPUT_MODULE", "TEMPLATE_OUTPUT_EXT"}) {
    SCOPED_TRACE(name);
    // A new object on each pass sets the names again, so the one removed by the previous pass is
    // not still missing.
    TemplateEnvironment env;
    ::unsetenv(name);
    const auto printed = capture([] { return tools::print_job_documents(fixture_workbook()); });
    EXPECT_EQ(printed.status, 1);
    EXPECT_EQ(printed.out, "");
    EXPECT_TRUE(printed.err.starts_with(std::string("error: ") + name + " not set")) << printed.err;
  }
}

TEST(PreviewJobs, AMissingSheetIsAnError) {
  TemplateEnvironment env;
  // One loop can hold both functions because they have the same signature; the summary must report
  // a missing sheet just as the documents do.
  for (const auto print : {tools::print_job_documents, tools::print_job_summary}) {
    const auto printed = capture([&] { return print(reference_sheets()); });
    EXPECT_EQ(printed.status, 1);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "error: Sheet 'Start' not found\n");
  }
}

TEST(PreviewJobs, SummaryTellsTheOperatorWhatARunWouldMake) {
  const auto printed = capture([] { return tools::print_job_summary(fixture_workbook()); });
  EXPECT_EQ(printed.status, 0) << printed.err;
  // Of the 6 active rows one has no league, which leaves 5, and 5 rows times 3 variants give 15
  // jobs. The 20260305 names of two rows alternate, variant by variant, so submission order is not
  // simply row by row.
  EXPECT_EQ(printed.out, R"(Active rows (STATE 'FALSE'): 6 of 7
Jobs: 15 (5 rows, three variants each)

Rows that make no job: 1
  data row 6 (TEAM A "Нет лиги", TEAM B "", DATA "01.01.2026"): no LEAGUE

Teams without a logo: 3
  Орёл (Без оформления)
  Спартак Москва (Футбол)
  #1#120 (Футбол)

Channels without a logo: 1
  Неизвестный канал

Output names, in submission order: 15
  20000101_Futbol_Liga-"Zvyozd"-1_Zenit_Neizvestnyy-kanal
  20000101_Futbol_Liga-"Zvyozd"-1_Zenit_Neizvestnyy-kanal_Today
  20000101_Futbol_Liga-"Zvyozd"-1_Zenit_Neizvestnyy-kanal_Tomorrow
  20000101_Futbol_Premer-liga-Rossii_Lokomotiv_Spartak-Moskva_Match-TV
  20000101_Futbol_Premer-liga-Rossii_Lokomotiv_Spartak-Moskva_Match-TV_Today
  20000101_Futbol_Premer-liga-Rossii_Lokomotiv_Spartak-Moskva_Match-TV_Tomorrow
  20260305_Hokkey_Kubok_Oryol_Sokol_Sport-1
  20260305_Kubok_Oryol_Sport-1
  20260305_Hokkey_Kubok_Oryol_Sokol_Sport-1_Today
  20260305_Kubok_Oryol_Sport-1_Today
  20260305_Hokkey_Kubok_Oryol_Sokol_Sport-1_Tomorrow
  20260305_Kubok_Oryol_Sport-1_Tomorrow
  20260306_Hokkey_Kubok_Sokol_Oryol
  20260306_Hokkey_Kubok_Sokol_Oryol_Today
  20260306_Hokkey_Kubok_Sokol_Oryol_Tomorrow
)");
}

}  // namespace
}  // namespace vestrel::testing
