// Raw HTTP requests through the dashboard's parser and router, on the inputs their fuzz target found and
// started from. Every input the web_request fuzz target once failed on (its folder in
// fuzz/regressions.txt) and its seeds (fuzz/corpus/web_request/) go through the target's own code
// again; each must pass its checks.
#include <gtest/gtest.h>

#include "fuzz_inputs.hpp"
#include "inputs.hpp"

namespace vestrel {
namespace {

TEST(FuzzRegressions, RawRequestsAreParsedRoutedAndAnsweredSoundly) {
  testing::replay_fuzz_inputs("web_request", fuzz::web_request_input);
}

}  // namespace
}  // namespace vestrel
