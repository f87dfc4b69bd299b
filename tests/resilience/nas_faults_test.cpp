// The program in one-time mode while the NAS stalls, resets the export or sends far too much:
// each run ends with a clear error, within the NAS client's 30-second limit, with its memory
// bounded, and without submitting anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace vestrel::resilience {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using web_test::NodePeer;

constexpr long kMiB = 1024;  // in KiB, as rusage counts
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow memory and quarantine come on top of what the program itself holds.
constexpr long kRssSlack = 192 * kMiB;
#else
constexpr long kRssSlack = 0;
#endif

class NasFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new testing::TempDir("vestrel-nas-faults");
    nas_ = new NodePeer("fake_nas.js", {"--workbook", write_schedule(*files_, 1).string()});
    standin_ = new NodePeer("render_standin.js");
  }
  static void TearDownTestSuite() {
    delete standin_;
    delete nas_;
    delete files_;
  }

  Measured run_with_fault(std::string_view fault) {
    call(nas_->port(), "POST", "/__reset");
    if (!fault.empty()) {
      call(nas_->port(), "POST", "/__control", R"({"faults":{"export":")" + std::string(fault) + R"("}})");
    }
    return run_measured({testing::vestrel_binary()},
                        program_env(nas_->port(), standin_->url(testing::kRenderJobsPath)), workdir_.path());
  }

  static std::size_t posts_so_far() {
    const auto record = call(standin_->port(), "GET", "/__requests").body;
    std::size_t n = 0;
    for (auto at = record.find(R"("method":"POST")"); at != std::string::npos;
         at = record.find(R"("method":"POST")", at + 1)) {
      ++n;
    }
    return n;
  }

  static testing::TempDir* files_;
  static NodePeer* nas_;
  static NodePeer* standin_;
  testing::TempDir workdir_;
};

testing::TempDir* NasFaults::files_ = nullptr;
NodePeer* NasFaults::nas_ = nullptr;
NodePeer* NasFaults::standin_ = nullptr;

TEST_F(NasFaults, HealthyRunForComparison) {
  const auto result = run_with_fault("");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(contains(log_messages(result.err), "Submitted 3 jobs. Exiting."));
  RecordProperty("peak_rss_kib", std::to_string(result.peak_rss_kib));
}

TEST_F(NasFaults, ResetDuringTheExportIsAnHttpError) {
  const auto before = posts_so_far();
  const auto result = run_with_fault("reset-body");
  EXPECT_EQ(result.status, 1) << result.err;
  // The answer's head arrived, so it is the body that could not be read.
  EXPECT_EQ(
      report_of(result.err),
      "Error: HTTP error: error decoding response body\n\nCaused by:\n    0: error decoding response body\n"
      "    1: Connection reset by peer\n");
  EXPECT_LT(result.elapsed, 10s);
  EXPECT_LT(result.peak_rss_kib, kRssSlack + 64 * kMiB);
  EXPECT_EQ(posts_so_far(), before);
}

TEST_F(NasFaults, OversizedExportFailsAsNoWorkbookWithMemoryBounded) {
  // 200 MB that is no workbook. The client reads it whole (its cap is 512 MiB) and the reader
  // refuses it; the body is held once, not copied on its way to the reader.
  constexpr long kBody = 200L * 1000 * 1000;
  const auto before = posts_so_far();
  const auto result = run_with_fault("large:" + std::to_string(kBody));
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_THAT(report_of(result.err), StartsWith("Error: Failed to open workbook from memory: "));
  EXPECT_TRUE(contains(log_messages(result.err), "Exported " + std::to_string(kBody) + " bytes to memory"));
  // Read in socket-sized pieces it takes well under a second here; far from the 30-second limit.
  EXPECT_LT(result.elapsed, 10s);
  EXPECT_LT(result.peak_rss_kib, kRssSlack + kBody / 1024 + 64 * kMiB)
      << "peak RSS " << result.peak_rss_kib << " KiB";
  RecordProperty("peak_rss_kib", std::to_string(result.peak_rss_kib));
  EXPECT_EQ(posts_so_far(), before);
}

TEST_F(NasFaults, StalledExportEndsAtTheThirtySecondLimit) {
  // Headers and the first KiB arrive, then nothing: the limit covers the whole download.
  const auto result = run_with_fault("stall-body");
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(
      report_of(result.err),
      "Error: HTTP error: error decoding response body\n\nCaused by:\n    0: error decoding response body\n"
      "    1: operation timed out\n");
  EXPECT_GE(result.elapsed, 30s);
  EXPECT_LT(result.elapsed, 40s);
  EXPECT_LT(result.peak_rss_kib, kRssSlack + 64 * kMiB);
  EXPECT_THAT(result.err, Not(HasSubstr("Exported")));
}

}  // namespace
}  // namespace vestrel::resilience
