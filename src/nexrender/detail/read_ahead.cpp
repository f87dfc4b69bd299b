#include "nexrender/detail/read_ahead.hpp"

#include <thread>

#include "nexrender/detail/job_list_handler.hpp"
#include "nexrender/detail/record_scanner.hpp"

namespace vestrel::nexrender::detail {

namespace json = boost::json;

namespace {

// How one record ends and the next begins; the next one's "{" is at kRecordStart.
constexpr std::string_view kRecordBoundary = R"(},{"uid":)";
constexpr std::size_t kRecordStart = 2;

constexpr int kWaiting = 0, kReading = 1, kDone = 2, kTakenBack = 3;

// The reader in order waits for the rest of a read under way by looking, not sleeping: that
// rest is mostly shorter than a sleeping thread takes to wake (50 to 400 microseconds on a
// virtual machine). A millisecond or two at most, then it sleeps after all. Each look gives way
// to any other thread that is ready to run on this processor.
constexpr int kSpins = 1500;

// White space, as JSON has it.
const char* skip_space(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

}  // namespace

const char* next_record_start(const char* from, const char* end) {
  const std::string_view rest(from, static_cast<std::size_t>(end - from));
  const auto found = rest.find(kRecordBoundary);
  return found == std::string_view::npos ? nullptr : from + found + kRecordStart;
}

void ReadAhead::run() noexcept {
  int waiting = kWaiting;
  if (!state_.compare_exchange_strong(waiting, kReading, std::memory_order_acquire)) return;
  read();
  state_.store(kDone, std::memory_order_release);
  state_.notify_all();
}

bool ReadAhead::finish() {
  int waiting = kWaiting;
  if (state_.compare_exchange_strong(waiting, kTakenBack, std::memory_order_acquire)) return false;
  for (int spins = 0; spins < kSpins && state_.load(std::memory_order_acquire) != kDone; ++spins) {
    std::this_thread::yield();
  }
  for (int state = state_.load(std::memory_order_acquire); state != kDone;
       state = state_.load(std::memory_order_acquire)) {
    state_.wait(state, std::memory_order_acquire);
  }
  return true;
}

void ReadAhead::abandon() {
  abandoned_.store(true, std::memory_order_relaxed);
  finish();
}

void ReadAhead::read() noexcept {
  try {
    JobListHandler handler;
    if (as_text_) handler.consumer = [list = &text_.emplace()](const JobSummary& s) { list->add(s); };
    json::error_code ec;
    handler.on_document_begin(ec);
    handler.on_array_begin(ec);
    RecordScanner scanner(handler);
    const char* p = start_;
    while (!abandoned_.load(std::memory_order_relaxed) && p != next_ && p < end_ && *p == '{' &&
           scanner.record(p, end_)) {
      stop_ = p;
      p = skip_space(p, end_);
      if (p == end_ || *p != ',') break;
      p = skip_space(p + 1, end_);
    }
    summaries_ = std::move(handler.summaries);
  } catch (...) {
    // Out of memory: the reader in order reads these records itself.
    stop_ = start_;
    summaries_.clear();
  }
}

}  // namespace vestrel::nexrender::detail
