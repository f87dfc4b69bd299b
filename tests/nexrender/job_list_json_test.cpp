// The job list answer is written as text without building JSON values; it must be the very bytes
// that serialising the summaries' JSON objects gives, for any text a render server may hold.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <vector>

#include "nexrender/job_summary.hpp"

namespace vestrel {
namespace {

namespace json = boost::json;

using Text = std::optional<std::string>;

// A summary with the five fields every record gives, and those a worker's record may add.
JobSummary listed_summary(std::string uid,
                          std::string outfile_name,
                          std::string state,
                          Text created_at,
                          Text updated_at,
                          std::optional<int> progress = std::nullopt,
                          Text error = std::nullopt,
                          Text worker = std::nullopt) {
  return {std::move(uid),        std::move(outfile_name), std::move(state),
          std::move(created_at), std::move(updated_at),   progress,
          std::move(error),      std::move(worker)};
}

std::string serialized(const std::vector<JobSummary>& summaries) {
  json::array array;
  for (const auto& s : summaries) array.push_back(to_json(s));
  return json::serialize(array);
}

TEST(JobListJson, MatchesTheSerialisedObjects) {
  std::string every_control_and_ascii;
  for (int c = 1; c < 0x80; ++c) every_control_and_ascii.push_back(static_cast<char>(c));
  // One byte that needs an escape at each place of a text, amid bytes that need none; texts are
  // looked at sixteen bytes at a time.
  std::vector<JobSummary> one_escape_anywhere;
  for (const char special : {'"', '\\', '\x01', '\x1f'}) {
    for (std::size_t at = 0; at < 17; ++at) {
      std::string text(17, ' ');
      text[at % 2 == 0 ? 16 - at / 2 : at / 2] = '\x7f';
      text[at] = special;
      one_escape_anywhere.push_back(
          listed_summary(text, "\xc3\xa9" + text, "s", text.substr(at), std::nullopt));
    }
  }
  struct Case {
    const char* name;
    std::vector<JobSummary> summaries;
  };
  const Case cases[] = {
      {"no jobs", {}},
      {"one job with times",
       {listed_summary("a1", "out.mov", "queued", "2025-03-01T09:00:00.000Z", "2025-03-01T09:00:01.000Z")}},
      {"missing times become null", {listed_summary("a1", "job_a1", "finished", std::nullopt, std::nullopt)}},
      {"several jobs in order",
       {listed_summary("a", "1.mov", "queued", std::nullopt, "t"),
        listed_summary("b", "2.mov", "error", "t", std::nullopt)}},
      {"quotes, backslashes and line breaks",
       {listed_summary("\"u\"", "C:\\out\\a\r\nb.mov", "st\tate", "", "")}},
      {"every control and ASCII character",
       {listed_summary(every_control_and_ascii, "x", "y", std::nullopt, std::nullopt)}},
      {"UTF-8 text and a NUL byte",
       {listed_summary("\xC3\xA9t\xC3\xA9", std::string("a\0b.mov", 7), "\xE2\x9C\x93", "\xF0\x9F\x8E\xAC",
                       std::nullopt)}},
      {"a byte to escape at any place", one_escape_anywhere},
      {"progress, error and worker after the five",
       {listed_summary("r", "r.mov", "render:dorender", "t", "t", 0, std::nullopt, "127.0.0.1"),
        listed_summary("s", "s.mov", "started", std::nullopt, std::nullopt, 100),
        listed_summary("e", "e.mov", "error", "t", "t", std::nullopt,
                       "ENOENT open //nas/x.png\n\n\"quoted\" \x01 \xC3\xA9", "render-01 \\ node")}},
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
}  // namespace vestrel
