// The job list answer is written as text without building JSON values; it must be the very bytes
// that serialising the summaries' JSON objects gives, for any text a render server may hold.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <vector>

#include "nexrender/job_list_json.hpp"
#include "nexrender/job_states.hpp"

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
  // The values are matched to the fields by position. Several neighbours share a type, so
  // exchanging outfile_name and state, for example, would still compile and put each text under
  // the wrong key. The attempts fields are not set here; cases that need them assign them
  // afterwards.
  return {std::move(uid),        std::move(outfile_name), std::move(state),
          std::move(created_at), std::move(updated_at),   progress,
          std::move(error),      std::move(worker)};
}

// A missing time becomes null and its key stays, unlike progress, error and worker, which are left
// out altogether. An empty string is a value and stays an empty string.
json::value optional_text(const Text& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// The summaries' objects as JSON values, serialised.
std::string serialized(const std::vector<JobSummary>& summaries) {
  json::array array;
  for (const auto& s : summaries) {
    // Boost.JSON keeps members in the order they were inserted and serialises them so. The order
    // of these assignments is thus the key order that the written text must match byte for byte.
    json::object object;
    object["uid"] = s.uid;
    object["outfile_name"] = s.outfile_name;
    object["state"] = s.state;
    // This is worked out from the state and not read from the summary, so the expected text
    // follows the same classing as the rest of the program.
    object["active"] = nexrender::is_active_state(s.state);
    object["created_at"] = optional_text(s.created_at);
    object["updated_at"] = optional_text(s.updated_at);
    // Whether the optional holds a value decides, not the value: a progress of 0 is written.
    if (s.progress) object["progress"] = *s.progress;
    if (s.error) object["error"] = *s.error;
    if (s.worker) object["worker"] = *s.worker;
    // A count of 1 or less is left out, while the errors below depend only on their own list, so
    // they can appear without a count.
    if (s.attempts > 1) object["attempts"] = s.attempts;
    if (!s.attempt_errors.empty()) {
      json::array errors;
      for (const auto& e : s.attempt_errors) errors.emplace_back(e);
      object["attempt_errors"] = std::move(errors);
    }
    array.push_back(std::move(object));
  }
  return json::serialize(array);
}

TEST(JobListJson, MatchesTheSerialisedObjects) {
  std::string every_control_and_ascii;
  // The loop starts at 1 because the NUL byte has a case of its own below, where the string is
  // built with an explicit length of 7 so that it doesn't end at the NUL.
  for (int c = 1; c < 0x80; ++c) every_control_and_ascii.push_back(static_cast<char>(c));
  // One byte that needs an escape at each place of a text, amid bytes that need none; texts are
  // looked at sixteen bytes at a time.
  std::vector<JobSummary> one_escape_anywhere;
  for (const char special : {'"', '\\', '\x01', '\x1f'}) {
    // Seventeen places are one more than a block of sixteen, so the last one falls into the
    // remainder after a full block.
    for (std::size_t at = 0; at < 17; ++at) {
      std::string text(17, ' ');
      // The byte 0x7f, which needs no escape, moves from both ends towards the middle: place 16
      // for at 0, place 0 for at 1, 15 for 2, 1 for 3, and 8 for 16. It never lands on the place
      // that the next line overwrites.
      text[at % 2 == 0 ? 16 - at / 2 : at / 2] = '\x7f';
      text[at] = special;
      // The same text is tried at other offsets too: the two-byte character in front moves the
      // special byte on by two, and substr(at) makes it the first byte of a text between 17 and 1
      // bytes long. Together the loops give 68 summaries.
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
      {"attempts and their errors last",
       [] {
         // The attempts fields can only be set after construction, hence a lambda called in place.
         // One summary has a count and errors; the other has an error but never sets its count.
         auto s = listed_summary("x", "x.mov", "error", "t", "t", std::nullopt, "again", "w");
         s.attempts = 3;
         s.attempt_errors = {"first \"one\"", "no update for 30 min"};
         auto first = listed_summary("y", "y.mov", "queued", "t", "t");
         first.attempt_errors = {"an error without a count"};
         return std::vector<JobSummary>{s, first};
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = job_list_json(c.summaries);
    // Comparing the bytes also catches differences that parsing would hide, such as another key
    // order or another escape for the same character.
    EXPECT_EQ(text, serialized(c.summaries));
    // And it reads back as the same values.
    EXPECT_EQ(json::parse(text), json::parse(serialized(c.summaries)));
  }
}

TEST(JobListJson, SaysWhetherEachJobIsActive) {
  // The page counts and marks the active jobs by this key alone.
  struct Case {
    const char* state;
    const char* active;
  };
  // A bare render: prefix is active even with no step after it, the match is case-sensitive, and
  // states that are unknown or empty are not active.
  const Case cases[] = {
      {"queued", "true"},          {"picked", "true"},   {"started", "true"},   {"processing", "true"},
      {"render:dorender", "true"}, {"render:", "true"},  {"finished", "false"}, {"error", "false"},
      {"pending", "false"},        {"created", "false"}, {"Queued", "false"},   {"", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // The whole answer is compared, so this also fixes the place of the active key between state
    // and created_at, and shows it as a bare true or false without quotes.
    EXPECT_EQ(job_list_json({listed_summary("u", "o", c.state, std::nullopt, std::nullopt)}),
              std::string(R"([{"uid":"u","outfile_name":"o","state":")") + c.state + R"(","active":)" +
                  c.active + R"(,"created_at":null,"updated_at":null}])");
  }
}

}  // namespace
}  // namespace vestrel
