// The job list summarised in one pass must agree with parsing the list and summarising each
// record: the same summaries in the same order, and the same failure for text that is not a list.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "nexrender/job_summary.hpp"
#include "process.hpp"

namespace vestrel {
namespace {

namespace json = boost::json;

// The summaries the way the values give them, or the decoding error's cause.
std::string through_values(std::string_view text) {
  boost::system::error_code ec;
  const json::value list = json::parse(text, ec);
  if (ec) return "error: " + ec.message();
  if (!list.is_array()) return "error: the job list is not a JSON array";
  std::string out;
  for (const auto& job : list.get_array()) {
    if (const auto s = summarize_job(job)) {
      out += s->uid + " | " + s->outfile_name + " | " + s->state + " | " + s->created_at.value_or("<none>") +
             " | " + s->updated_at.value_or("<none>") + "\n";
    }
  }
  return out;
}

std::string described(const Result<std::vector<JobSummary>>& summaries) {
  if (!summaries) {
    EXPECT_EQ(summaries.error().message(), "error decoding response body");
    return "error: " + (summaries.error().cause() ? summaries.error().cause()->message() : std::string("?"));
  }
  std::string out;
  for (const auto& s : *summaries) {
    out += s.uid + " | " + s.outfile_name + " | " + s.state + " | " + s.created_at.value_or("<none>") +
           " | " + s.updated_at.value_or("<none>") + "\n";
  }
  return out;
}

std::string in_one_pass(std::string_view text) {
  return described(summarize_job_list(text));
}

// The text given to a JobListSummarizer in pieces of `size` bytes, the first one `first` bytes
// long; a failed write ends it, as a body sink's pieces end.
std::string in_pieces(std::string_view text, std::size_t first, std::size_t size) {
  JobListSummarizer summarizer;
  std::size_t at = 0;
  for (std::size_t n = first; at < text.size(); at += n, n = size) {
    n = std::min(n, text.size() - at);
    if (auto written = summarizer.write(text.substr(at, n)); !written) {
      // A failed write stays failed, with the same error.
      EXPECT_EQ(described(summarizer.finish()), described(std::unexpected(written.error())));
      return described(std::unexpected(written.error()));
    }
  }
  return described(summarizer.finish());
}

// Boost.JSON names a malformed \u surrogate escape by how much text it has at hand (see
// JobListSummarizer), so in pieces any of these three stands for any other.
std::string with_escape_faults_alike(std::string outcome) {
  for (const char* name : {"illegal leading surrogate", "illegal trailing surrogate", "expected hex digit"}) {
    if (outcome == std::string("error: ") + name) return "error: a malformed \\u escape";
  }
  return outcome;
}

// Every way of cutting `text` into two pieces, and into pieces of 1, 2, 3, 7 and 64 bytes.
void expect_same_in_any_pieces(std::string_view text) {
  const std::string whole = with_escape_faults_alike(in_one_pass(text));
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    ASSERT_EQ(with_escape_faults_alike(in_pieces(text, cut, text.size())), whole) << "cut at " << cut;
  }
  for (const std::size_t size : {1, 2, 3, 7, 64}) {
    ASSERT_EQ(with_escape_faults_alike(in_pieces(text, size, size)), whole) << "pieces of " << size;
  }
}

struct Case {
  std::string name;
  std::string text;
};

std::vector<Case> table() {
  const std::string copy = R"("@nexrender/action-copy")";
  return {
      {"empty list", "[]"},
      {"plain records",
       R"([{"uid":"a","state":"queued","createdAt":"t1","updatedAt":"t2","actions":{"postrender":[{"module":)" +
           copy + R"(,"output":"D:\\out\\a.mov"}]}},{"uid":"b","state":"error"}])"},
      {"records without a string uid or state are left out",
       R"([{"uid":1,"state":"queued"},{"uid":"a"},{"state":"x"},{"uid":"b","state":null},"job",[],null,7,)"
       R"({"uid":"c","state":"started"}])"},
      {"the copy step wins over an earlier step",
       R"([{"uid":"a","state":"s","actions":{"postrender":[{"module":"encode","output":"/x/first.mp4"},)"
       R"({"module":)" +
           copy + R"(,"output":"/x/copied.mov"}]}}])"},
      {"else the first step with an output",
       R"([{"uid":"a","state":"s","actions":{"postrender":[{"module":"m"},7,{"output":5},)"
       R"({"output":"/x/one.mp4"},{"output":"/x/two.mp4"}]}}])"},
      {"a copy step without a string output",
       R"([{"uid":"a","state":"s","actions":{"postrender":[{"module":)" + copy +
           R"(,"output":{"p":"/x/no.mov"}},{"output":"/x/yes.mp4"}]}}])"},
      {"actions or postrender of another type",
       R"([{"uid":"a","state":"s","actions":[{"postrender":[{"output":"/x/a"}]}]},)"
       R"({"uid":"b","state":"s","actions":{"postrender":{"0":{"output":"/x/b"}}}},)"
       R"({"uid":"c","state":"s","postrender":[{"output":"/x/c"}]}])"},
      {"a repeated member counts with its last value",
       R"([{"uid":"a","uid":"b","state":"s","state":{"x":"y"}},{"uid":"c","state":"s","uid":"d",)"
       R"("actions":{"postrender":[{"output":"/x/first"}]},"actions":{"other":1}},)"
       R"({"uid":"e","state":"s","actions":{"postrender":[{"output":"/x/1"}],"postrender":[{"output":"/x/2"}]}},)"
       R"({"uid":"f","state":"s","actions":{"postrender":[{"output":"/x/o","module":)" +
           copy + R"(,"module":"m","output":"/x/p"}]}}])"},
      {"nested look-alikes are not members",
       R"([{"uid":"a","state":"s","meta":{"uid":"z","state":"q","actions":{"postrender":[{"output":"/x/z"}]}},)"
       R"("actions":{"more":{"postrender":[{"output":"/x/y"}]}}}])"},
      {"escapes in keys and values",
       R"([{"u\u0069d":"a\"b\\c\u00e9","st\u0061te":"q\nr","actions":{"postrender":[{"output":"D:\\r\\\u00e9.mp4"}]}}])"},
      {"not an array", R"({"uid":"a","state":"s"})"},
      {"a string document", R"("[]")"},
      {"bad JSON", R"([{"uid":"a","state":"s"})"},
      {"text after the list", R"([] [])"},
      {"empty text", ""},
      {"too deep", std::string(40, '[') + std::string(40, ']')},
      {"white space around the list", " \t\r\n[{\"uid\":\"a\",\"state\":\"s\"}] \n"},
      {"a number after the list", "[]7"},
      {"a surrogate pair", R"([{"uid":"\ud83c\udfac","state":"\u00e9\\u0041"}])"},
      {"a lone trailing surrogate", R"([{"uid":"a\udeacb","state":"s"}])"},
      {"a leading surrogate without its pair", R"(["\ud800\u0041"])"},
      {"a leading surrogate before text", R"(["\ud800x"])"},
      {"long texts", R"([{"uid":")" + std::string(5000, 'u') + R"(","state":"s","actions":{"postrender":[)" +
                         R"({"output":"D:\\)" + std::string(5000, 'o') + R"(.mov"}]}}])"},
  };
}

// The fuzz target's seeds and the inputs it once failed on.
std::vector<Case> fuzz_inputs() {
  std::vector<Case> inputs;
  for (const auto& dir : {testing::source_dir() / "tests/nexrender/regressions/job_list",
                          testing::source_dir() / "fuzz/corpus/job_list"}) {
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
      inputs.push_back({entry.path().string(), testing::read_file(entry.path())});
    }
  }
  return inputs;
}

TEST(SummarizeJobList, AgreesWithSummarisingParsedRecords) {
  for (const auto& c : table()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_one_pass(c.text), through_values(c.text));
  }
}

TEST(SummarizeJobList, AgreesOnTheFuzzInputs) {
  const auto inputs = fuzz_inputs();
  for (const auto& c : inputs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_one_pass(c.text), through_values(c.text));
  }
  EXPECT_GT(inputs.size(), 0u);
}

TEST(SummarizeJobList, TheTextInPiecesGivesWhatTheWholeTextGives) {
  // A body arrives cut anywhere: inside a key, a string, an escape, a number or a literal, or
  // between the list and the white space after it.
  for (const auto& c : table()) {
    SCOPED_TRACE(c.name);
    expect_same_in_any_pieces(c.text);
  }
  for (const auto& c : fuzz_inputs()) {
    SCOPED_TRACE(c.name);
    expect_same_in_any_pieces(c.text);
  }
}

}  // namespace
}  // namespace vestrel
