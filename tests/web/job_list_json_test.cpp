// The job list answer is written as text without building JSON values; it must be the very bytes
// that serialising the summaries' JSON objects gives, for any text a render server may hold.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "nexrender/job_summary.hpp"
#include "web/job_api.hpp"

namespace vestrel::web {
namespace {

namespace json = boost::json;

std::string serialized(const std::vector<JobSummary>& summaries) {
  json::array array;
  for (const auto& s : summaries) array.push_back(to_json(s));
  return json::serialize(array);
}

TEST(JobListJson, MatchesTheSerialisedObjects) {
  std::string every_control_and_ascii;
  for (int c = 1; c < 0x80; ++c) every_control_and_ascii.push_back(static_cast<char>(c));
  struct Case {
    const char* name;
    std::vector<JobSummary> summaries;
  };
  const Case cases[] = {
      {"no jobs", {}},
      {"one job with times",
       {{"a1", "out.mov", "queued", "2025-03-01T09:00:00.000Z", "2025-03-01T09:00:01.000Z"}}},
      {"missing times become null", {{"a1", "job_a1", "finished", std::nullopt, std::nullopt}}},
      {"several jobs in order",
       {{"a", "1.mov", "queued", std::nullopt, "t"}, {"b", "2.mov", "error", "t", std::nullopt}}},
      {"quotes, backslashes and line breaks", {{"\"u\"", "C:\\out\\a\r\nb.mov", "st\tate", "", ""}}},
      {"every control and ASCII character",
       {{every_control_and_ascii, "x", "y", std::nullopt, std::nullopt}}},
      {"UTF-8 text and a NUL byte",
       {{"\xC3\xA9t\xC3\xA9", std::string("a\0b.mov", 7), "\xE2\x9C\x93", "\xF0\x9F\x8E\xAC", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = job_list_json(c.summaries);
    EXPECT_EQ(text, serialized(c.summaries));
    // And it reads back as the same values.
    EXPECT_EQ(json::parse(text), json::parse(serialized(c.summaries)));
  }
}

}  // namespace
}  // namespace vestrel::web
