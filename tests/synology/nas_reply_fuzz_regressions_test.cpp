// NAS replies and secret masking on the inputs their fuzz target found and started from.
// Every input the nas_reply fuzz target once failed on (regressions/nas_reply/) and its seeds
// (fuzz/corpus/nas_reply/) go through the target's own code again; each must pass its checks.
#include <gtest/gtest.h>

#include <filesystem>

#include "inputs.hpp"
#include "process.hpp"

namespace vestrel {
namespace {

TEST(FuzzRegressions, NasRepliesParseAndSecretsAreMasked) {
  std::size_t count = 0;
  for (const auto& dir : {testing::source_dir() / "tests/synology/regressions/nas_reply",
                          testing::source_dir() / "fuzz/corpus/nas_reply"}) {
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(fuzz::nas_reply_input(testing::read_file(entry.path())), "");
      ++count;
    }
  }
  EXPECT_GT(count, 0u);
  RecordProperty("inputs", static_cast<int>(count));
}

}  // namespace
}  // namespace vestrel
