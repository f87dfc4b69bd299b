// NAS replies and secret masking on the inputs their fuzz target found and started from.
// Every input the nas_reply fuzz target once failed on (its folder in fuzz/regressions.txt) and its
// seeds (fuzz/corpus/nas_reply/) go through the target's own code again; each must pass its checks.
#include <gtest/gtest.h>

#include "fuzz_inputs.hpp"
#include "inputs.hpp"

namespace vestrel {
namespace {

TEST(FuzzRegressions, NasRepliesParseAndSecretsAreMasked) {
  testing::replay_fuzz_inputs("nas_reply", fuzz::nas_reply_input);
}

}  // namespace
}  // namespace vestrel
