#include "core/error.hpp"

#include <gtest/gtest.h>

namespace vestrel {
namespace {

TEST(ErrorReport, Forms) {
  struct Case {
    const char* name;
    Error error;
    const char* report;
  };
  // A single cause is indented without a number; from two on they are numbered from 0, outermost
  // first. Further lines of a cause align under its text, as d does under c.
  const std::vector<Case> cases = {
      {"no cause", Error("Sheet 'Start' not found"), "Error: Sheet 'Start' not found\n"},
      {"one cause", Error("NAS_FQDN not set", Error("environment variable not found")),
       "Error: NAS_FQDN not set\n\nCaused by:\n    environment variable not found\n"},
      {"one multi-line cause", Error("outer", Error("line one\nline two")),
       "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
      {"several causes", Error("a", Error("b", Error("c\nd"))),
       "Error: a\n\nCaused by:\n    0: b\n    1: c\n       d\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_error_report(c.error), c.report);
  }
}

TEST(ErrorValue, ContextKeepsTheCause) {
  const Error inner("connection refused");
  const Error outer = inner.context("error sending request for url (http://x/)");
  EXPECT_EQ(outer.message(), "error sending request for url (http://x/)");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "connection refused");
  // The chain starts below the outer error, so its own message is absent.
  EXPECT_EQ(outer.cause_chain(), std::vector<std::string>{"connection refused"});
}

TEST(ErrorValue, KindIsTheErrorsOwnAndCopiedWithIt) {
  const Error stop("Stopped by signal", ErrorKind::Stopped);
  const Error copy = stop;
  EXPECT_EQ(copy.kind(), ErrorKind::Stopped);
  EXPECT_EQ(Error("Stopped by signal").kind(), ErrorKind::Failure);
  // Wrapping says what else failed: the outer error is a failure, its cause still a stop.
  const Error wrapped = stop.context("Generation failed");
  EXPECT_EQ(wrapped.kind(), ErrorKind::Failure);
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->kind(), ErrorKind::Stopped);
  EXPECT_EQ(format_error_report(stop), "Error: Stopped by signal\n");
}

}  // namespace
}  // namespace vestrel
