// The render server's job list on arbitrary text. The dashboard summarises a list in one pass
// over the text (summarize_job_list); that must agree with the plain way, the body parsed as one
// JSON value that must be an array and summarize_job on every element: both refuse the same
// texts, and otherwise give the same summaries in the same order. The list also arrives cut into
// pieces anywhere (here a byte at a time): that must give what the whole text gives, the failure's
// text included (but for the name of a malformed surrogate escape). The whole input is also taken
// as an output path: its final component is a part of it, and when that part is not the whole
// path it is a real file name, with no separator and never "." or "..".
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <vector>

#include "inputs.hpp"
#include "nexrender/job_list_json.hpp"
#include "nexrender/job_list_summarizer.hpp"
#include "nexrender/job_summary.hpp"
#include "nexrender/output_name.hpp"

namespace vestrel::fuzz {

namespace {

std::string check_final_component(std::string_view path) {
  const auto last = final_path_component(path);
  if (last == path) return {};
  if (path.find(last) == std::string_view::npos) return "the final component is not part of the path";
  if (last.empty() || last == "." || last == "..") return fmt::format("the final component is '{}'", last);
  if (last.find('\\') != std::string::npos) return "the final component holds a backslash";
  // Only a \\?\ path keeps "/" inside its components.
  if (!path.starts_with("\\\\?\\") && last.find('/') != std::string::npos)
    return "the final component holds a slash";
  return {};
}

// A summary or failure as one line, to compare two readings of a list. Boost.JSON names a
// malformed \u surrogate escape by how much text it has at hand (see JobListSummarizer), so the
// three names it uses for one stand for each other.
std::string outcome_text(const Result<std::vector<JobSummary>>& outcome) {
  if (!outcome) {
    const auto alike = [](std::string reason) {
      if (reason == "illegal leading surrogate" || reason == "illegal trailing surrogate" ||
          reason == "expected hex digit") {
        return std::string("a malformed \\u escape");
      }
      return reason;
    };
    std::string text = alike(outcome.error().message());
    for (const auto& cause : outcome.error().cause_chain()) text += ": " + alike(cause);
    return text;
  }
  std::string text;
  for (const auto& summary : *outcome) text += boost::json::serialize(to_json(summary));
  return text;
}

std::string check_pieces(std::string_view input, const Result<std::vector<JobSummary>>& whole) {
  JobListSummarizer summarizer;
  Result<std::vector<JobSummary>> pieces = std::vector<JobSummary>{};
  for (std::size_t at = 0; at < input.size() && pieces; ++at) {
    if (auto written = summarizer.write(input.substr(at, 1)); !written)
      pieces = std::unexpected(written.error());
  }
  if (pieces) pieces = summarizer.finish();
  const auto a = outcome_text(pieces);
  const auto b = outcome_text(whole);
  if (a != b) return fmt::format("a byte at a time the list reads as {}, whole as {}", a, b);
  return {};
}

}  // namespace

std::string job_list_input(std::string_view input) {
  if (auto problem = check_final_component(input); !problem.empty()) return problem;

  const auto streamed = summarize_job_list(input);
  if (auto problem = check_pieces(input, streamed); !problem.empty()) return problem;
  // The elements as the values give them: read_job_list's, and the parser's when it takes the
  // whole text, which is then taken with nothing left out.
  const auto read = read_job_list(input);
  if (streamed.has_value() != read.has_value()) {
    return fmt::format("the one-pass reading {} a text that read_job_list {}",
                       streamed ? "accepts" : "refuses", read ? "reads" : "refuses");
  }
  boost::system::error_code ec;
  const auto list = boost::json::parse(input, ec);
  const bool is_list = !ec && list.is_array();
  if (is_list && !streamed) return "the one-pass reading refuses a text that parses as an array";
  if (!streamed) return {};
  if (is_list) {
    for (const auto& note : read->notes) {
      if (note.kind == JobListNote::Kind::Unread)
        return "a record of a text that parses is left out: " + describe(note);
    }
  }
  for (int reading = 0; reading < (is_list ? 2 : 1); ++reading) {
    std::vector<JobSummary> expected;
    const auto add = [&expected](const boost::json::value& job) {
      if (auto summary = summarize_job(job)) expected.push_back(std::move(*summary));
    };
    if (reading == 0) {
      for (const auto& job : read->records) add(job);
    } else {
      for (const auto& job : list.get_array()) add(job);
    }
    const char* from = reading == 0 ? "records read" : "parsed list";
    if (expected.size() != streamed->size()) {
      return fmt::format("{} summaries in one pass, {} from the {}", streamed->size(), expected.size(), from);
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto a = boost::json::serialize(to_json((*streamed)[i]));
      const auto b = boost::json::serialize(to_json(expected[i]));
      if (a != b) return fmt::format("summary {} is {} in one pass, {} from the {}", i, a, b, from);
    }
  }
  return {};
}

}  // namespace vestrel::fuzz
