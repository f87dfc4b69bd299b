// The job list summarised in one pass must agree with parsing the list and summarising each
// record: the same summaries in the same order, and the same failure for text that is not a list.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_pool.hpp"
#include "nexrender/job_list_json.hpp"
#include "nexrender/job_list_summarizer.hpp"
#include "nexrender/job_summary.hpp"
#include "process.hpp"

namespace vestrel {
namespace {

namespace json = boost::json;

// The summaries the way the values give them: the list's elements as read_job_list parses
// them, each summarised by summarize_job, or its failure. A text that the parser takes whole as
// an array gives what the parser's values give, and no record is left out.
std::string through_values(std::string_view text) {
  const auto read = read_job_list(text);
  if (!read) return "error: " + read.error().message();
  const auto summaries = [](const auto& jobs) {
    std::string out;
    for (const auto& job : jobs) {
      if (const auto s = summarize_job(job)) out += json::serialize(to_json(*s)) + "\n";
    }
    return out;
  };
  const std::string out = summaries(read->records);
  boost::system::error_code ec;
  const json::value list = json::parse(text, ec);
  if (!ec && list.is_array()) {
    EXPECT_EQ(out, summaries(list.get_array()));
    for (const auto& note : read->notes) EXPECT_NE(note.kind, JobListNote::Kind::Unread) << describe(note);
  }
  return out;
}

std::string described(const Result<std::vector<JobSummary>>& summaries) {
  if (!summaries) {
    EXPECT_FALSE(summaries.error().cause());
    return "error: " + summaries.error().message();
  }
  std::string out;
  for (const auto& s : *summaries) out += json::serialize(to_json(s)) + "\n";
  return out;
}

std::string in_one_pass(std::string_view text) {
  return described(summarize_job_list(text));
}

// Gives `text` to `summarizer` in pieces of `size` bytes, the first one `first` bytes long; a
// failed write ends it, as a body sink's pieces end, and stays failed with the same error.
Result<std::vector<JobSummary>> write_in_pieces(JobListSummarizer& summarizer,
                                                std::string_view text,
                                                std::size_t first,
                                                std::size_t size) {
  std::size_t at = 0;
  for (std::size_t n = first; at < text.size(); at += n, n = size) {
    n = std::min(n, text.size() - at);
    if (auto written = summarizer.write(text.substr(at, n)); !written) {
      EXPECT_EQ(described(summarizer.finish()), described(std::unexpected(written.error())));
      return std::unexpected(written.error());
    }
  }
  return summarizer.finish();
}

// The text in pieces, to a summarizer with a consumer: what it hands on (the same summary
// object each time, so that a member left from an earlier record would show), or its failure.
Result<std::vector<JobSummary>> handed_in_pieces(std::string_view text,
                                                 std::size_t first,
                                                 std::size_t size,
                                                 ThreadPool* readers = nullptr) {
  std::vector<JobSummary> handed;
  JobListSummarizer consumer([&handed](const JobSummary& s) { handed.push_back(s); }, readers);
  auto consumed = write_in_pieces(consumer, text, first, size);
  if (!consumed) return consumed;
  EXPECT_TRUE(consumed->empty());
  return handed;
}

std::string in_pieces(std::string_view text, std::size_t first, std::size_t size) {
  return described(handed_in_pieces(text, first, size));
}

// in_pieces, and the same pieces to a summarizer that writes the dashboard's text, whose parts
// read on other threads are written as text there: that text holds the same summaries, or the
// summarizer fails alike.
std::string in_pieces_both_ways(std::string_view text,
                                std::size_t first,
                                std::size_t size,
                                ThreadPool* readers = nullptr) {
  const auto handed = handed_in_pieces(text, first, size, readers);
  JobListJson answer;
  JobListSummarizer writer(answer, readers);
  const auto written = write_in_pieces(writer, text, first, size);
  if (handed) {
    EXPECT_TRUE(written && written->empty());
    EXPECT_EQ(answer.take(), job_list_json(*handed));
  } else {
    EXPECT_EQ(described(written), described(handed));
  }
  return described(handed);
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
      // What workers report: progress while active, the error of a failed job, the executor.
      {"progress of active jobs only",
       R"([{"uid":"a","state":"render:dorender","renderProgress":42.7},{"uid":"b","state":"picked",)"
       R"("renderProgress":-3},{"uid":"c","renderProgress":250,"state":"started"},{"uid":"d","state":"queued",)"
       R"("renderProgress":0},{"uid":"e","state":"finished","renderProgress":100},{"uid":"f","state":"error",)"
       R"("renderProgress":12},{"uid":"g","state":"processing","renderProgress":1e2},{"uid":"h",)"
       R"("state":"started","renderProgress":18446744073709551615}])"},
      {"progress that is not a number",
       R"([{"uid":"a","state":"started","renderProgress":"50"},{"uid":"b","state":"started","renderProgress":null},)"
       R"({"uid":"c","state":"started","renderProgress":[50]},{"uid":"d","state":"started","renderProgress":{"v":5}},)"
       R"({"uid":"e","state":"started","renderProgress":true},{"uid":"f","state":"started","meta":{"renderProgress":9}}])"},
      // The error cases are kept short: the pieces test cuts each at every byte.
      {"an error text or texts",
       R"([{"uid":"a","state":"error","error":"Error: ENOENT: no such file\nat x"},)"
       R"({"uid":"b","state":"error","error":["first failure","","second\nfailure",7,null,["nested"],{"m":1},"third"]}])"},
      {"an error object",
       R"([{"uid":"c","state":"error","error":{"errno":-2,"code":"ENOENT","syscall":"open","path":"//nas/x.png"}},)"
       R"({"uid":"d","state":"error","error":{"code":"ENOTFOUND","syscall":"getaddrinfo","hostname":"media-nas"}},)"
       R"({"uid":"e","state":"error","error":{"message":"Render failed","code":"E1","path":"/p"}},)"
       R"({"uid":"f","state":"error","error":{"message":"","code":"E2","path":"","hostname":"h"}},)"
       R"({"uid":"g","state":"error","error":{"message":7,"code":9,"syscall":"spawn","path":{"x":1}}},)"
       R"({"uid":"h","state":"error","error":{"cause":{"message":"deep"}}}])"},
      {"an error that gives no text, or of a job that has not failed",
       R"([{"uid":"i","state":"error","error":""},{"uid":"j","state":"error","error":[]},)"
       R"({"uid":"k","state":"error","error":42},{"uid":"l","state":"error","error":null},)"
       R"({"uid":"m","state":"error"},{"uid":"n","state":"finished","error":"left over"}])"},
      {"a repeated error counts with its last value",
       R"([{"uid":"a","state":"error","error":{"message":"one"},"error":["two","three"]},)"
       R"({"uid":"b","state":"error","error":"one","error":{"code":"C"}},)"
       R"({"uid":"c","state":"error","error":["x"],"error":null},)"
       R"({"uid":"d","state":"error","error":{"message":"m","message":5,"code":"K","code":"L"}}])"},
      {"a repeated progress or executor counts with its last value",
       R"([{"uid":"e","state":"started","renderProgress":10,"renderProgress":20},)"
       R"({"uid":"f","state":"started","renderProgress":10,"renderProgress":"x"},)"
       R"({"uid":"g","state":"started","executor":"w1","executor":"w2"},)"
       R"({"uid":"h","state":"started","executor":"w1","executor":{}}])"},
      // Vestrel's own member: the attempt a job is on and the errors of the earlier ones.
      {"the attempts member",
       R"([{"uid":"a","state":"error","vestrel":{"attempts":3,"errors":["one","",7,["x"],"two"]}},)"
       R"({"uid":"b","state":"queued","vestrel":{"attempts":0}},{"uid":"c","state":"s","vestrel":{"attempts":2.5}},)"
       R"({"uid":"d","state":"s","vestrel":"x"},{"uid":"e","state":"s","vestrel":{"attempts":2},"vestrel":{"errors":["z"]}},)"
       R"({"uid":"f","state":"s","meta":{"vestrel":{"attempts":9}}},{"uid":"g","state":"s","vestrel":{"attempts":4e0}}])"},
      // The list's usual records are read without the parser, which takes over for a record with
      // anything unusual and hands back after it: each kind of them between usual ones.
      {"unusual records among usual ones",
       "[{\"uid\":\"a\",\"state\":\"started\",\"renderProgress\":4.25e1},{\"uid\":\"b\",\"state\":\"s\"},"
       "{\"uid\":\"M\u00fcnchen \xf0\x9f\x8e\xac\",\"state\":\"s\",\"actions\":{\"postrender\":"
       "[{\"output\":\"C:\\\\x\\/\xe2\x82\xac.mov\"}]}},"
       "{\"uid\":\"c\",\"state\":\"s\",\"deep\":" +
           std::string(20, '[') + std::string(20, ']') +
           "},"
           "{\"uid\":\"d\",\"state\":\"s\",\"n\":[-0,0.5,-12.25e-3,true,false,null,{}]},"
           "{\"uid\":\"\\ud83c\\udfac\",\"state\":\"s\"} , \n{ \"uid\" : \"e\" , \"state\" : \"started\" ,"
           "\"renderProgress\" : 99.99999999999999999 }\t]"},
      {"a fault after records read without the parser",
       R"([{"uid":"a","state":"s"},{"uid":"b","state":"s","x":1e5},{"uid":"c","state":"s"},tru])"},
      {"malformed UTF-8 in a later record",
       "[{\"uid\":\"a\",\"state\":\"s\"},{\"uid\":\"\xed\xa0\x80\",\"state\":\"s\"}]"},
      {"a control character in a later record",
       "[{\"uid\":\"a\",\"state\":\"s\"},{\"uid\":\"b\x01\",\"state\":\"s\"}]"},
      {"a trailing comma in a record", R"([{"uid":"a","state":"s"},{"uid":"b","state":"s",}])"},
      {"executor only as a text that is not empty",
       R"([{"uid":"a","state":"finished","executor":"::ffff:127.0.0.1"},{"uid":"b","state":"queued","executor":""},)"
       R"({"uid":"c","state":"started","executor":7},{"uid":"d","state":"error","executor":"render-02",)"
       R"("error":"Error: \u00e9\ud83c\udfac"}])"},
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

// A long list as the render server writes it, uid first, followed by `tail`. Nested lists of
// objects with a uid first look like the start of a record to a reader that begins in the
// middle, and some records hold what the fast reader leaves to the parser.
std::string long_list(int count, std::string_view tail) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += fmt::format(R"({{"uid":"u{}","state":"{}","template":{{"src":"file:///t/{}.aep"}},)", i,
                        i % 5 == 0 ? "started" : "queued", i);
    if (i % 4 == 0) text += R"("assets":[{"type":"data"},{"uid":"nested","state":"s"}],)";
    if (i % 11 == 0) text += R"("renderProgress":4.2e1,)";
    if (i % 13 == 0) text += R"("label":"\ud83c\udfac",)";
    text += fmt::format(
        R"("actions":{{"postrender":[{{"module":"@nexrender/action-copy","output":"D:\\r\\m_{}.mp4"}}]}},)"
        R"("createdAt":"2026-12-21T10:00:00.000Z"}})",
        i);
  }
  text += tail;
  return text;
}

// A pool of `threads` threads reading the parts of long lists, as the program has one (none
// for 0).
class Readers {
 public:
  explicit Readers(unsigned threads) {
    if (threads > 0) pool_.emplace(threads);
  }
  ThreadPool* get() { return pool_ ? &*pool_ : nullptr; }

 private:
  std::optional<ThreadPool> pool_;
};

TEST(SummarizeJobList, ALongListReadOnSeveralThreadsGivesWhatItGivesInOrder) {
  // Past its first 16 KiB a list is read at the end, its parts on the readers where there are
  // any; whatever the parts' first records look like, the outcome is the one of reading it in
  // order: the same summaries, or the same failure.
  for (const unsigned threads : {3, 1, 0}) {
    Readers readers(threads);
    for (const int count : {700, 1500, 2300}) {
      for (const std::string_view tail : {"]", R"(,{"uid":"z","state":"s",}])", "] x", ""}) {
        const std::string text = long_list(count, tail);
        const std::string expected = through_values(text);
        for (const std::size_t piece : {65536, 3000}) {
          SCOPED_TRACE(
              fmt::format("{} readers, {} records, then {}, in pieces of {}", threads, count, tail, piece));
          EXPECT_EQ(in_pieces_both_ways(text, piece, piece, readers.get()), expected);
        }
      }
    }
  }
}

TEST(SummarizeJobList, ALongListGivenUpBeforeItsEndLeavesNoReaderOnItsText) {
  // A body whose reading fails or stalls half-way is dropped without finish(), while readers on
  // other threads may still be reading the text it kept (AddressSanitizer would see it).
  Readers readers(3);
  const std::string text = long_list(2300, "]");
  for (const std::size_t cut : {text.size() / 3, text.size() / 2, text.size() - 10}) {
    JobListSummarizer summarizer([](const JobSummary&) {}, readers.get());
    for (std::size_t at = 0; at < cut; at += 65536) {
      ASSERT_TRUE(
          summarizer.write(std::string_view(text).substr(at, std::min<std::size_t>(65536, cut - at))));
    }
  }
}

TEST(SummarizeJobList, LongListsReadAtOnceShareTheReaderThreads) {
  // Lists read together outnumber the reader threads, so some of their parts wait for one, and
  // the reader in order takes them back when it gets there first.
  Readers readers(3);
  const std::string text = long_list(2300, "]");
  const std::string expected = through_values(text);
  std::vector<std::string> outcomes(6);
  {
    std::vector<std::jthread> lists;
    for (auto& outcome : outcomes) {
      lists.emplace_back([&outcome, &text, &expected, &readers] {
        outcome = expected;
        for (int i = 0; i < 5; ++i) {
          if (auto got = in_pieces_both_ways(text, 65536, 65536, readers.get()); got != expected) {
            outcome = std::move(got);
            return;
          }
        }
      });
    }
  }
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome, expected);
}

}  // namespace
}  // namespace vestrel
