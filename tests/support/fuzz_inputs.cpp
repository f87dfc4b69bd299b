/*
 * Gathers the saved inputs of a fuzz target from disk and runs a check over them inside a
 * GoogleTest test. replay_fuzz_inputs() takes them from fuzz_inputs(), which asks
 * fuzz_regressions_dir() for the first of its two folders, so a target missing from the list
 * throws before anything is replayed.
 */
#include "fuzz_inputs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process.hpp"

namespace vestrel::testing {

std::filesystem::path fuzz_regressions_dir(std::string_view target) {
  const auto list = source_dir() / "fuzz" / "regressions.txt";
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    std::string folder;
    // A line with fewer than two fields is passed over, and the first match wins.
    if (fields >> name >> folder && name == target) return source_dir() / folder;
  }
  throw std::runtime_error(list.string() + " names no regressions folder for " + std::string(target));
}

std::vector<FuzzInput> fuzz_inputs(std::string_view target) {
  std::vector<FuzzInput> inputs;
  for (const auto& dir : {fuzz_regressions_dir(target), source_dir() / "fuzz" / "corpus" / target}) {
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
      inputs.push_back({entry.path().string(), read_file(entry.path())});
    }
  }
  return inputs;
}

void replay_fuzz_inputs(std::string_view target, const std::function<std::string(std::string_view)>& check) {
  const auto inputs = fuzz_inputs(target);
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    EXPECT_EQ(check(input.bytes), "");
  }
  // Without this, two empty or absent folders would let the test pass with nothing checked.
  EXPECT_GT(inputs.size(), 0u);
  ::testing::Test::RecordProperty("inputs", static_cast<int>(inputs.size()));
}

}  // namespace vestrel::testing
