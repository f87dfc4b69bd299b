// The log filter on the inputs its fuzz target found and started from.
// Every input the log_filter fuzz target once failed on (its folder in fuzz/regressions.txt) and its
// seeds (fuzz/corpus/log_filter/) go through the target's own code again; each must pass its checks.
#include <gtest/gtest.h>

#include "fuzz_inputs.hpp"
#include "inputs.hpp"

namespace vestrel {
namespace {

TEST(FuzzRegressions, LogFilterInputsKeepLevelsInOrder) {
  testing::replay_fuzz_inputs("log_filter", fuzz::log_filter_input);
}

}  // namespace
}  // namespace vestrel
