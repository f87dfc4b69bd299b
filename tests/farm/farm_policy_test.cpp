// The farm's own decisions over successive job lists: lost jobs by a silent updatedAt, failed
// jobs retried after a doubling pause within the limit, and the attempts each requeue writes.
#include "farm/farm_policy.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace vestrel::farm {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = FarmPolicy::Clock;

json::value record(std::string_view uid,
                   std::string_view state,
                   std::string_view updated,
                   std::string_view extra = "") {
  return json::parse(fmt::format(
      R"({{"uid":"{}","state":"{}","updatedAt":"{}","actions":{{"postrender":[{{"module":"@nexrender/action-copy","output":"D:\\out\\{}.mov"}}]}}{}}})",
      uid, state, updated, uid, extra));
}

// The records as the watch sees them: summarized.
std::vector<JobSummary> summaries(const std::vector<json::value>& records) {
  std::vector<JobSummary> out;
  for (const auto& r : records) out.push_back(*summarize_job(r));
  return out;
}

std::vector<std::string> uids(const std::vector<Requeue>& due) {
  std::vector<std::string> out;
  for (const auto& r : due) out.push_back(r.uid);
  return out;
}

TEST(FarmPolicy, ALostJobIsOneAWorkerHoldsWithNoUpdateForTheLimit) {
  FarmPolicy policy({.stall_after = 30min, .retries = 0});
  const auto t0 = Clock::time_point{} + 1h;
  const std::vector<json::value> first = {
      record("picked", "picked", "a"),        record("started", "started", "a"),
      record("step", "render:dorender", "a"), record("processing", "processing", "a"),
      record("queued", "queued", "a"),        record("finished", "finished", "a"),
      record("moving", "started", "a"),
  };
  EXPECT_TRUE(policy.decide(summaries(first), t0).empty());
  // The one that moves is never lost; the queued one waits for a worker, which is no stall.
  std::vector<json::value> later = first;
  later[6] = record("moving", "started", "b");
  EXPECT_TRUE(policy.decide(summaries(later), t0 + 29min).empty());
  const auto due = policy.decide(summaries(later), t0 + 30min);
  EXPECT_EQ(uids(due), (std::vector<std::string>{"picked", "started", "step", "processing"}));
  ASSERT_FALSE(due.empty());
  EXPECT_EQ(due[0].reason, Requeue::Reason::Lost);
  EXPECT_EQ(due[0].output_name, "picked.mov");
  EXPECT_EQ(due[0].silent, 30min);
  EXPECT_EQ(due[0].next.count, 2);
  EXPECT_EQ(due[0].next.errors, (std::vector<std::string>{"no update for 30 min"}));
  // Handed back once; it waits a whole period again if the server did not take the requeue.
  EXPECT_TRUE(policy.decide(summaries(later), t0 + 31min).empty());
  EXPECT_EQ(policy.silent_for("moving", t0 + 50min), 21min);
  EXPECT_EQ(policy.silent_for("queued", t0 + 50min), std::nullopt);
  EXPECT_EQ(uids(policy.decide(summaries(later), t0 + 60min)),
            (std::vector<std::string>{"picked", "started", "step", "processing", "moving"}));
}

TEST(FarmPolicy, StallOffNeverLoses) {
  FarmPolicy policy({.stall_after = std::nullopt, .retries = 0});
  const std::vector<json::value> list = {record("s", "started", "a")};
  EXPECT_TRUE(policy.decide(summaries(list), Clock::time_point{}).empty());
  EXPECT_TRUE(policy.decide(summaries(list), Clock::time_point{} + 1000h).empty());
}

TEST(FarmPolicy, FailuresAreRetriedAfterADoublingPauseWithinTheLimit) {
  FarmPolicy policy({.stall_after = 30min, .retries = 2, .retry_delay = 60s});
  auto t = Clock::time_point{} + 1h;
  const auto failed = [](int attempts, std::string_view error) {
    std::string errors;
    for (int i = 1; i < attempts; ++i)
      errors += std::string(i > 1 ? "," : "") + "\"e" + std::to_string(i) + "\"";
    const std::string ours =
        attempts > 1 ? fmt::format(R"(,"vestrel":{{"attempts":{},"errors":[{}]}})", attempts, errors)
                     : std::string();
    return record("f", "error", fmt::format("t{}", attempts), fmt::format(R"(,"error":"{}"{})", error, ours));
  };
  std::vector<json::value> list = {failed(1, "e1")};
  EXPECT_TRUE(policy.decide(summaries(list), t).empty());
  EXPECT_TRUE(policy.decide(summaries(list), t + 59s).empty());
  auto due = policy.decide(summaries(list), t + 60s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].reason, Requeue::Reason::Failed);
  EXPECT_EQ(due[0].next.count, 2);
  EXPECT_EQ(due[0].next.errors, (std::vector<std::string>{"e1"}));

  // The second failure waits twice as long.
  t += 10min;
  list = {failed(2, "e2")};
  EXPECT_TRUE(policy.decide(summaries(list), t).empty());
  EXPECT_TRUE(policy.decide(summaries(list), t + 119s).empty());
  due = policy.decide(summaries(list), t + 120s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].next.count, 3);
  EXPECT_EQ(due[0].next.errors, (std::vector<std::string>{"e1", "e2"}));

  // The third attempt was the last.
  t += 10min;
  list = {failed(3, "e3")};
  EXPECT_TRUE(policy.decide(summaries(list), t).empty());
  EXPECT_TRUE(policy.decide(summaries(list), t + 100h).empty());
}

TEST(FarmPolicy, NoRetriesByDefault) {
  FarmPolicy policy(FarmPolicySettings{});
  const std::vector<json::value> list = {record("f", "error", "a", R"(,"error":"boom")")};
  EXPECT_TRUE(policy.decide(summaries(list), Clock::time_point{}).empty());
  EXPECT_TRUE(policy.decide(summaries(list), Clock::time_point{} + 1000h).empty());
}

TEST(Attempts, ReadFromTheRecordAndWrittenByTheRequeue) {
  struct Case {
    const char* record;
    int count;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {R"({"uid":"a"})", 1, {}},
      {R"({"vestrel":{"attempts":3,"errors":["x","y"]}})", 3, {"x", "y"}},
      {R"({"vestrel":{"attempts":0}})", 1, {}},
      {R"({"vestrel":{"attempts":"2","errors":["x",7,null]}})", 1, {"x"}},
      {R"({"vestrel":[1]})", 1, {}},
      {R"([1])", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const auto attempts = nexrender::attempts_of(json::parse(c.record));
    EXPECT_EQ(attempts.count, c.count);
    EXPECT_EQ(attempts.errors, c.errors);
  }
  EXPECT_EQ(nexrender::requeue_document(nexrender::next_attempt({2, {"x"}}, "y\"z")),
            R"({"state":"queued","error":null,"errorAt":null,"renderProgress":0,)"
            R"("vestrel":{"attempts":3,"errors":["x","y\"z"]}})");
}

TEST(Attempts, LongErrorsAreCutAndOnlyTheLatestKept) {
  nexrender::Attempts attempts;
  for (int i = 0; i < 30; ++i) attempts = nexrender::next_attempt(attempts, std::to_string(i));
  EXPECT_EQ(attempts.count, 31);
  ASSERT_EQ(attempts.errors.size(), 20u);
  EXPECT_EQ(attempts.errors.front(), "10");
  // A cut never splits a character: "é" is two bytes.
  std::string long_error(1999, 'a');
  long_error += "éé";
  const auto cut = nexrender::next_attempt({}, long_error).errors.back();
  EXPECT_EQ(cut, std::string(1999, 'a') + "…");
}

}  // namespace
}  // namespace vestrel::farm
