// File: fuzz_inputs.hpp
// Test support: the inputs of a fuzz target that the tests replay through the target's own code
// (fuzz/inputs.hpp). Its regressions folder is the one fuzz/regressions.txt names for it, where
// scripts/fuzz keeps the inputs the target once failed on; its seeds are fuzz/corpus/<target>/.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel::testing {

// The regressions folder of `target`, below source_dir(). Throws std::runtime_error when
// fuzz/regressions.txt names none.
std::filesystem::path fuzz_regressions_dir(std::string_view target);

struct FuzzInput {
  std::string name;  // the file's path
  std::string bytes;
};

// The inputs of the regressions folder, then the seeds; README.md files are left out, and a
// folder that does not exist holds none.
std::vector<FuzzInput> fuzz_inputs(std::string_view target);

// Replays every input of fuzz_inputs(target) through `check`, the target's own code, which
// returns the empty text or the property the input broke: each must give the empty text, and
// there must be at least one input. The count is recorded as the test's property "inputs".
void replay_fuzz_inputs(std::string_view target, const std::function<std::string(std::string_view)>& check);

}  // namespace vestrel::testing
