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

std::string in_one_pass(std::string_view text) {
  const auto summaries = summarize_job_list(text);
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

TEST(SummarizeJobList, AgreesWithSummarisingParsedRecords) {
  const std::string copy = R"("@nexrender/action-copy")";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_one_pass(c.text), through_values(c.text));
  }
}

TEST(SummarizeJobList, AgreesOnTheFuzzInputs) {
  std::size_t count = 0;
  for (const auto& dir : {testing::source_dir() / "tests/nexrender/regressions/job_list",
                          testing::source_dir() / "fuzz/corpus/job_list"}) {
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
      SCOPED_TRACE(entry.path().string());
      const std::string text = testing::read_file(entry.path());
      EXPECT_EQ(in_one_pass(text), through_values(text));
      ++count;
    }
  }
  EXPECT_GT(count, 0u);
}

}  // namespace
}  // namespace vestrel
