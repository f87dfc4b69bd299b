// The .env parser on the inputs its fuzz target found and started from.
// Every input the dotenv fuzz target once failed on (its folder in fuzz/regressions.txt) and its
// seeds (fuzz/corpus/dotenv/) go through the target's own code again; each must pass its checks.
#include <gtest/gtest.h>

#include "fuzz_inputs.hpp"
#include "inputs.hpp"

namespace vestrel {
namespace {

TEST(FuzzRegressions, DotenvInputsRoundTrip) {
  testing::replay_fuzz_inputs("dotenv", fuzz::dotenv_input);
}

}  // namespace
}  // namespace vestrel
