// The render server's job list and output paths on the inputs their fuzz target found and started from.
// Every input the job_list fuzz target once failed on (regressions/job_list/) and its seeds
// (fuzz/corpus/job_list/) go through the target's own code again; each must pass its checks.
#include <gtest/gtest.h>

#include <filesystem>

#include "inputs.hpp"
#include "process.hpp"

namespace vestrel {
namespace {

TEST(FuzzRegressions, JobListsSummariseAndPathsEndInAFileName) {
  std::size_t count = 0;
  for (const auto& dir : {testing::source_dir() / "tests/nexrender/regressions/job_list",
                          testing::source_dir() / "fuzz/corpus/job_list"}) {
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(fuzz::job_list_input(testing::read_file(entry.path())), "");
      ++count;
    }
  }
  EXPECT_GT(count, 0u);
  RecordProperty("inputs", static_cast<int>(count));
}

}  // namespace
}  // namespace vestrel
