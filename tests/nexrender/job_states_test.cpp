// The render server's job states, classed as every part of Vestrel reads them: a real farm's
// "picked" and "render:<step>" states are active, and nothing is matched loosely.
#include "nexrender/job_states.hpp"

#include <gtest/gtest.h>

namespace vestrel::nexrender {
namespace {

TEST(JobStates, ActiveCompletedOrNeither) {
  enum Class { Active, Finished, Failed, Neither };
  struct Case {
    const char* state;
    Class expected;
  };
  const Case cases[] = {
      {"queued", Active},
      {"picked", Active},
      {"started", Active},
      {"processing", Active},
      {"render:dorender", Active},
      {"render:setup", Active},
      {"render:postrender", Active},
      {"render:", Active},
      {"finished", Finished},
      {"error", Failed},
      {"pending", Neither},
      {"created", Neither},
      {"", Neither},
      {"render", Neither},
      {"rendering", Neither},
      {"Render:dorender", Neither},
      {" render:dorender", Neither},
      {"Queued", Neither},
      {"queued ", Neither},
      {"Finished", Neither},
      {"errors", Neither},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(is_active_state(c.state), c.expected == Active);
    EXPECT_EQ(is_finished_state(c.state), c.expected == Finished);
    EXPECT_EQ(is_failed_state(c.state), c.expected == Failed);
    EXPECT_EQ(is_completed_state(c.state), c.expected == Finished || c.expected == Failed);
  }
}

}  // namespace
}  // namespace vestrel::nexrender
