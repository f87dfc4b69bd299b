// The render server's job list and output paths on the inputs their fuzz target found and started from.
// Every input the job_list fuzz target once failed on (its folder in fuzz/regressions.txt) and its
// seeds (fuzz/corpus/job_list/) go through the target's own code again; each must pass its checks.
#include <gtest/gtest.h>

#include "fuzz_inputs.hpp"
#include "inputs.hpp"

namespace vestrel {
namespace {

TEST(FuzzRegressions, JobListsSummariseAndPathsEndInAFileName) {
  testing::replay_fuzz_inputs("job_list", fuzz::job_list_input);
}

}  // namespace
}  // namespace vestrel
