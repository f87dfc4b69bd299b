// The log filter on the inputs its fuzz target found and started from.
// Every input the log_filter fuzz target once failed on (regressions/log_filter/) and its seeds
// (fuzz/corpus/log_filter/) go through the target's own code again; each must pass its checks.
#include <gtest/gtest.h>

#include <filesystem>

#include "inputs.hpp"
#include "process.hpp"

namespace vestrel {
namespace {

TEST(FuzzRegressions, LogFilterInputsKeepLevelsInOrder) {
  std::size_t count = 0;
  for (const auto& dir : {testing::source_dir() / "tests/core/regressions/log_filter",
                          testing::source_dir() / "fuzz/corpus/log_filter"}) {
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(fuzz::log_filter_input(testing::read_file(entry.path())), "");
      ++count;
    }
  }
  EXPECT_GT(count, 0u);
  RecordProperty("inputs", static_cast<int>(count));
}

}  // namespace
}  // namespace vestrel
