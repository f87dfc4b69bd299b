/*
 * Keeps a run's record in the journal without letting the journal decide how the run ends: a
 * journal error is at most logged. open_run_journal supplies the handle, RunRecord's constructor
 * obtains the run's id, the observer calls gather counts and write jobs as the run goes, and
 * finish writes the end; run_recorded drives that order for one run. An empty id_ marks a run the
 * journal does not hold, whose counts and ending are still worked out for the caller.
 */
#include "run/run_record.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <climits>
#include <exception>
#include <utility>

#include "core/logging.hpp"
#include "run/processing_run.hpp"
#include "run/stopping.hpp"

// g++ 12 inlines Asio's coroutine frame allocator (aligned_alloc) and its matching sized delete,
// then mistakes the pair for a mismatch. The frame's new and delete are Asio's own and agree.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vestrel {

namespace {

constexpr std::string_view kTarget = "vestrel::journal";
using Clock = std::chrono::steady_clock;

// An error and its causes on one line, as a warning quotes it.
std::string one_line(const Error& error) {
  std::string text = error.message();
  // Message a with causes b and c reads "a: b: c".
  for (const auto& cause : error.cause_chain()) text += ": " + cause;
  return text;
}

std::string host_name() {
  // The array starts zeroed and its last byte is kept from gethostname, so a name cut to fit still
  // ends in a null. On failure the host name is empty.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

journal::Time now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::shared_ptr<RunJournal> open_run_journal(const Config& config, std::string_view unrecorded) {
  if (config.journal.empty()) return nullptr;
  const auto start = Clock::now();
  auto opened = journal::Journal::open(config.journal);
  if (!opened) {
    log::warn(kTarget, "{}; {}", one_line(opened.error()), unrecorded);
    return nullptr;
  }
  return std::make_shared<RunJournal>(
      RunJournal{std::move(*opened), config.journal_days, Clock::now() - start});
}

journal::Outcome outcome_of(const Status& status) {
  if (status) return journal::Outcome::completed;
  return is_stop(status.error()) ? journal::Outcome::stopped : journal::Outcome::failed;
}

RunRecord::RunRecord(std::shared_ptr<RunJournal> journal, journal::StartedHow how)
    : journal_(std::move(journal)), dry_run_(how == journal::StartedHow::dry_run) {
  if (!journal_) return;
  // The parameter was moved into journal_, so a count of 1 means that nobody else holds the
  // handle. Runs that share one handle would otherwise each be charged its opening time.
  if (journal_.use_count() == 1) spent_ += journal_->open_time;  // this run's own journal
  const auto start = Clock::now();
  const journal::Time started = now();
  // With `keep` at 90 days the limit is the start minus 90 days. A failed removal does not hold
  // back begin_run, and is looked at last: if both fail, the one warning says that the run is not
  // recorded.
  auto removed = journal_->journal.remove_runs_before(started - journal_->keep);
  auto begun = journal_->journal.begin_run(how, host_name(), ::getpid(), started);
  if (!begun) {
    warn(begun.error(), "this run is not recorded");
  } else {
    id_ = *begun;
    // The old runs stay until a later run's start removes them.
    if (!removed) warn(removed.error(), "older runs stay in it for now");
  }
  spent_ += Clock::now() - start;
}

void RunRecord::warn(const Error& error, std::string_view consequence) {
  if (std::exchange(warned_, true)) return;
  log::warn(kTarget, "{}; {}", one_line(error), consequence);
}

void RunRecord::planned(const PlanFacts& facts, std::size_t planned) {
  counts_.rows_read = static_cast<std::int64_t>(facts.rows_read);
  counts_.jobs_planned = static_cast<std::int64_t>(planned);
  counts_.teams_without_logo = static_cast<std::int64_t>(facts.teams_without_logo.size());
  teams_without_logo_ = facts.teams_without_logo;
}

void RunRecord::skipped_existing(std::size_t count) {
  counts_.jobs_skipped_existing = static_cast<std::int64_t>(count);
}

void RunRecord::submitted(journal::JobEntry job) {
  // Counted before the id check, as finish reports the number for an unrecorded run too. A dry
  // run's jobs are written but not counted.
  if (!dry_run_) ++counts_.jobs_submitted;
  if (!id_) return;
  const auto start = Clock::now();
  // A write that fails keeps the jobs buffered, and the next one (finish_run's at the latest)
  // tries them again: only a failure that remains at the end is reported.
  if (const Status recorded = journal_->journal.record_job(*id_, std::move(job)); !recorded) retried_ = true;
  spent_ += Clock::now() - start;
}

RunEnding RunRecord::finish(const Status& status, int exit_status, const HintContext& context) {
  RunEnding ending;
  ending.outcome = outcome_of(status);
  ending.submitted = static_cast<std::size_t>(counts_.jobs_submitted);
  // Done before the id check, so the caller gets report and hint even when nothing was recorded.
  if (ending.outcome == journal::Outcome::failed) {
    auto report = failure_report(status.error(), context);
    ending.error_report = std::move(report.report);
    ending.error_hint = report.hint.value_or(std::string());
  }
  if (!id_) return ending;
  const auto start = Clock::now();
  journal::RunEnd end{.ended = now(),
                      .outcome = ending.outcome,
                      .exit_status = exit_status,
                      .error_report = ending.error_report,
                      .error_hint = ending.error_hint,
                      .counts = counts_,
                      .teams_without_logo = teams_without_logo_};
  if (auto finished = journal_->journal.finish_run(*id_, end); finished) {
    // Set only once the end is written: a run whose start was recorded but whose finish_run failed
    // is returned without an id.
    ending.id = id_;
    if (retried_)
      log::debug(kTarget, "Run {}: its jobs were recorded at its end, after a write had failed", *id_);
  } else {
    warn(finished.error(), "this run's record is incomplete");
  }
  spent_ += Clock::now() - start;
  return ending;
}

// Comes after finish: id_ stays set, so a later submitted or finish would reach through a null
// journal_.
void RunRecord::close() {
  const auto start = Clock::now();
  journal_.reset();
  spent_ += Clock::now() - start;
}

boost::asio::awaitable<Result<std::vector<SubmittedJob>>> run_recorded(
    const Config& config,
    SubmissionOptions options,
    std::shared_ptr<RunJournal> journal,
    journal::StartedHow how,
    std::function<void(const RunEnding&)> ended) {
  RunRecord record(std::move(journal), how);
  options.observer = &record;
  Result<std::vector<SubmittedJob>> result = fail("generation did not run");
  // A run that throws is recorded as failed, then the exception goes on to the caller.
  std::exception_ptr thrown;
  try {
    result = co_await run_processing_with(config, std::move(options));
  } catch (const std::exception& e) {
    // Kept, not rethrown here, so that the lines below can still finish the record and call
    // `ended`.
    thrown = std::current_exception();
    result = fail(e.what());
  }
  Status status;
  if (!result) status = std::unexpected(result.error());
  const RunEnding ending =
      record.finish(status, outcome_of(status) == journal::Outcome::failed ? 1 : 0, {.config = &config});
  if (ended) ended(ending);
  if (thrown) std::rethrow_exception(thrown);
  co_return result;
}

}  // namespace vestrel
