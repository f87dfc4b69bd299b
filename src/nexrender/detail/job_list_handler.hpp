// File: job_list_handler.hpp
// What a job list's parser events mean for the summaries, for Boost.JSON's basic_parser and for
// any reader that hands on the same events. Private to src/nexrender.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nexrender/job_summary.hpp"

namespace vestrel::nexrender::detail {

// Gathers a JobRecord (job_summary.hpp) from the events of each record of the top-level array:
// their uid, state, times, actions, progress, executor and error, the actions' postrender steps
// and each step's module and output, the texts of an error array or the members of an error
// object, and the attempts member's count and errors. Everything else is only walked past. A member that
// occurs twice counts with its last value, as in a parsed object. Each record's summary (summarize()) goes to
// the consumer as the record ends, or into `summaries` when there is none.
class JobListHandler {
 public:
  using Consumer = std::function<void(const JobSummary&)>;

  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  bool root_is_array = false;
  std::vector<JobSummary> summaries;
  // When set, each summary goes here as its record ends instead of into `summaries`; it is handed
  // the same summary object each time, valid only during the call.
  Consumer consumer;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&);
  bool on_array_end(std::size_t, boost::json::error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_object_begin(boost::json::error_code&);
  bool on_object_end(std::size_t, boost::json::error_code&);
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (frames_.back().kind != Kind::Other) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&);
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    const Slot slot = value_slot();
    if (text_slot(slot) == nullptr) return true;
    if (!is_error_text(slot)) {
      part_.append(s.data(), s.size());
    } else {
      // Of an error text only its start is kept (shown_error): a worker may store a whole log there.
      const std::size_t room = kGathered > part_.size() ? kGathered - part_.size() : 0;
      part_.append(s.data(), std::min(room, s.size()));
      part_dropped_ += s.size() - std::min(room, s.size());
    }
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&);
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t n, boost::json::string_view, boost::json::error_code&) {
    return number(static_cast<double>(n));
  }
  bool on_uint64(std::uint64_t n, boost::json::string_view, boost::json::error_code&) {
    return number(static_cast<double>(n));
  }
  bool on_double(double n, boost::json::string_view, boost::json::error_code&) { return number(n); }
  bool on_bool(bool, boost::json::error_code&) { return scalar(); }
  bool on_null(boost::json::error_code&) { return scalar(); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  // A summary made by another handler's reading of the same list (see read_ahead.hpp), as if
  // this one had made it.
  void hand_on(JobSummary&& summary);

  // For a reader that walks past values itself: false when the next value, whatever it is,
  // would change nothing (it is in no member or element these events look at).
  bool wants_next_value() const { return value_slot() != Slot::None; }
  // Back to the list itself (`depth` 1) or to before the document (0), dropping the containers
  // a reader had opened inside the record it gives up on. The record's events come again from
  // its start, and its first one resets what the dropped ones had gathered.
  void rewind(std::size_t depth);
  // The containers open now, the list included.
  std::size_t depth() const { return frames_.size(); }
  // The uid of the record read last, or being read, when it has given one.
  const RecordText& record_uid() const { return record_.uid; }
  // Inside the list, between two of its elements.
  bool in_list() const { return frames_.size() == 1 && frames_.front().kind == Kind::Records; }

 private:
  // What a value stands for, by where it is.
  enum class Slot {
    Root,
    Record,
    Uid,
    State,
    CreatedAt,
    UpdatedAt,
    StartedAt,
    FinishedAt,
    Actions,
    Postrender,
    Step,
    Module,
    Output,
    Progress,
    Executor,
    Error,
    ErrorText,  // an element of an error array
    ErrorMessage,
    ErrorCode,
    ErrorSyscall,
    ErrorPath,
    ErrorHostname,
    Attempts,      // the attempts member (nexrender/attempts.hpp)
    AttemptCount,  // its "attempts"
    AttemptErrors,
    AttemptError,  // an element of its "errors"
    None
  };
  enum class Kind {
    Records,
    Record,
    Actions,
    Steps,
    Step,
    ErrorTexts,
    ErrorObject,
    Attempts,
    AttemptErrors,
    Other
  };
  struct Frame {
    Kind kind;
    Slot member = Slot::None;  // of the member whose value comes next, in an object
  };
  // The texts of the error member being read: the string, or the array element, just read, and
  // the members of an error object.
  struct ErrorTexts {
    RecordText part, message, code, syscall, path, hostname;
    void reset();
  };
  struct Step {
    RecordText module, output;
  };

  static Slot member_slot(Kind kind, std::string_view key);
  // What is kept of an error text: enough for shown_error to cut it where it would cut the whole.
  static constexpr std::size_t kGathered = kShownErrorSize + 4;
  static bool is_error_text(Slot slot) {
    return slot == Slot::Error || slot == Slot::ErrorText || slot == Slot::ErrorMessage ||
           slot == Slot::ErrorCode || slot == Slot::ErrorSyscall || slot == Slot::ErrorPath ||
           slot == Slot::ErrorHostname || slot == Slot::AttemptError;
  }

  Slot value_slot() const {
    if (frames_.empty()) return Slot::Root;
    const Frame& frame = frames_.back();
    switch (frame.kind) {
      case Kind::Records:
        return Slot::Record;
      case Kind::Steps:
        return Slot::Step;
      case Kind::ErrorTexts:
        return Slot::ErrorText;
      case Kind::AttemptErrors:
        return Slot::AttemptError;
      case Kind::Other:
        return Slot::None;
      default:
        return frame.member;
    }
  }
  RecordText* text_slot(Slot slot);
  void reset_error();
  void not_a_string(Slot slot);
  bool scalar() {
    not_a_string(value_slot());
    return true;
  }
  bool number(double n);
  void end_step();
  void end_error_object();
  void end_record();

  std::vector<Frame> frames_;
  std::string key_, part_;        // the pieces of a key or string that came in parts
  std::size_t part_dropped_ = 0;  // the bytes of an error text's parts not kept in part_
  JobRecord record_;
  ErrorTexts error_;
  RecordText attempt_error_;  // the element of the attempts' errors just read
  Step step_;
  JobSummary current_;  // what a consumer is handed
};

}  // namespace vestrel::nexrender::detail
