/*
 * Turns a stream of JSON parse events into job summaries without building a tree. A stack of
 * frames records which containers are open; value_slot() reads its top to say what the next value
 * stands for, and on_key sets that for objects. Begin events clear what their container will fill
 * and push a frame, string and number events fill record_, step_ or error_, and end events pop the
 * frame and fold the finished part into the record. Events must therefore arrive in document order
 * with begins and ends paired.
 */
#include "nexrender/detail/job_list_handler.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "nexrender/attempts.hpp"

namespace vestrel::nexrender::detail {

namespace json = boost::json;

bool JobListHandler::on_array_begin(json::error_code&) {
  // Asked before the push: the enclosing frame decides what this array is, and after the push
  // value_slot() would speak of its first element instead.
  const Slot slot = value_slot();
  Kind kind = Kind::Other;
  if (slot == Slot::Root) {
    root_is_array = true;
    kind = Kind::Records;
  } else if (slot == Slot::Postrender) {
    kind = Kind::Steps;
    record_.reset_outputs();
  } else if (slot == Slot::Error) {
    kind = Kind::ErrorTexts;
    reset_error();
  } else if (slot == Slot::AttemptErrors) {
    kind = Kind::AttemptErrors;
    record_.attempt_errors.clear();
  } else {
    // An array where something else belongs, such as "uid": [], wipes an earlier uid.
    not_a_string(slot);
  }
  // Pushed for Kind::Other too, so that on_array_end has a frame to pop and the values directly
  // inside map to Slot::None.
  frames_.push_back({kind});
  return true;
}

bool JobListHandler::on_object_begin(json::error_code&) {
  const Slot slot = value_slot();
  Kind kind = Kind::Other;
  if (slot == Slot::Record) {
    kind = Kind::Record;
    // Cleared at the start and not at the end of a record, so record_uid() still answers between
    // records and a record read again after rewind() starts empty.
    record_.reset();
    error_.reset();
  } else if (slot == Slot::Actions) {
    kind = Kind::Actions;
    // Done here as well as at the postrender array: a second actions object with no postrender
    // must still drop the first one's outputs.
    record_.reset_outputs();
  } else if (slot == Slot::Step) {
    kind = Kind::Step;
    step_.module.reset();
    step_.output.reset();
  } else if (slot == Slot::Error) {
    kind = Kind::ErrorObject;
    reset_error();
  } else if (slot == Slot::Attempts) {
    kind = Kind::Attempts;
    record_.attempts.reset();
    record_.attempt_errors.clear();
  } else {
    not_a_string(slot);
  }
  frames_.push_back({kind});
  return true;
}

bool JobListHandler::on_object_end(std::size_t, json::error_code&) {
  // Copied out before the pop, which destroys the frame.
  const Kind kind = frames_.back().kind;
  frames_.pop_back();
  if (kind == Kind::Step) end_step();
  if (kind == Kind::ErrorObject) end_error_object();
  if (kind == Kind::Record) end_record();
  return true;
}

bool JobListHandler::on_key(json::string_view s, std::size_t, json::error_code&) {
  Frame& frame = frames_.back();
  // on_key_part gathers nothing in such a frame, so key_ has nothing to clear here.
  if (frame.kind == Kind::Other) return true;
  std::string_view key(s.data(), s.size());
  if (!key_.empty()) {
    key_.append(key);
    // From here key views key_ itself, so key_ may be cleared only after member_slot has compared
    // it. Pieces "crea" and "tedAt" are matched as "createdAt".
    key = key_;
  }
  frame.member = member_slot(frame.kind, key);
  key_.clear();
  return true;
}

bool JobListHandler::on_string(json::string_view s, std::size_t, json::error_code&) {
  const Slot slot = value_slot();
  RecordText* field = text_slot(slot);
  if (field == nullptr) {
    not_a_string(slot);
    return true;
  }
  // Must come before the assignment below: it also resets error_.part, which is the field about to
  // be filled.
  if (slot == Slot::Error) reset_error();
  const std::string_view last(s.data(), s.size());
  if (!is_error_text(slot)) {
    if (part_.empty()) {
      field->assign(last);
    } else {
      part_.append(last);
      field->assign(part_);
      part_.clear();
    }
  } else {
    // Taken before part_ grows. If kGathered were 10, parts of 8 and 6 bytes would leave 10 kept
    // and 4 dropped; a last piece of 3 then gives 10 + 4 + 3 = 17, while the field holds the first
    // 10.
    const std::size_t whole = part_.size() + part_dropped_ + last.size();
    if (part_.empty() && part_dropped_ == 0) {
      field->assign(last.substr(0, kGathered), whole);
    } else {
      const std::size_t room = kGathered > part_.size() ? kGathered - part_.size() : 0;
      part_.append(last.substr(0, room));
      field->assign(part_, whole);
      part_.clear();
    }
    part_dropped_ = 0;
  }
  const RecordText& text = *field;
  if (slot == Slot::Error) {
    record_.error = *text;
    record_.error_size = text.whole_size();
  }
  // Empty texts add neither bytes nor a separator. Texts of 5 and 7 bytes give an error_size of 5
  // + 2 + 7 = 14, counted in full even once record_.error has stopped growing.
  if (slot == Slot::ErrorText && text.whole_size() > 0) {
    // The texts joined as append_error_text joins them, of which only the start is kept.
    if (record_.error.size() < kGathered) append_error_text(record_.error, *text);
    if (record_.error_size > 0) record_.error_size += 2;  // the separator
    record_.error_size += text.whole_size();
  }
  // Unlike the texts of an error array, an empty one still gets its entry.
  if (slot == Slot::AttemptError) record_.attempt_errors.push_back(shown_error(*text, text.whole_size()));
  return true;
}

void JobListHandler::hand_on(JobSummary&& summary) {
  if (consumer) {
    consumer(summary);
  } else {
    summaries.push_back(std::move(summary));
  }
}

void JobListHandler::rewind(std::size_t depth) {
  // The min makes a depth beyond the open containers a no-op instead of an iterator past the end.
  frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(std::min(depth, frames_.size())),
                frames_.end());
  // A piece left from the abandoned record would otherwise be put in front of the next key or
  // string.
  key_.clear();
  part_.clear();
  part_dropped_ = 0;
}

void JobListHandler::ErrorTexts::reset() {
  for (RecordText* text : {&part, &message, &code, &syscall, &path, &hostname}) text->reset();
}

// The same key means different things by container: "error" counts in a record but not in a step.
// Slot::None also tells a reader, through wants_next_value(), that it may skip the value.
JobListHandler::Slot JobListHandler::member_slot(Kind kind, std::string_view key) {
  switch (kind) {
    case Kind::Record:
      if (key == "uid") return Slot::Uid;
      if (key == "state") return Slot::State;
      if (key == "createdAt") return Slot::CreatedAt;
      if (key == "updatedAt") return Slot::UpdatedAt;
      if (key == "startedAt") return Slot::StartedAt;
      if (key == "finishedAt") return Slot::FinishedAt;
      if (key == "actions") return Slot::Actions;
      if (key == "renderProgress") return Slot::Progress;
      if (key == "executor") return Slot::Executor;
      if (key == "error") return Slot::Error;
      if (key == kAttemptsMember) return Slot::Attempts;
      return Slot::None;
    case Kind::Attempts:
      if (key == "attempts") return Slot::AttemptCount;
      if (key == "errors") return Slot::AttemptErrors;
      return Slot::None;
    case Kind::Actions:
      return key == "postrender" ? Slot::Postrender : Slot::None;
    case Kind::Step:
      if (key == "module") return Slot::Module;
      if (key == "output") return Slot::Output;
      return Slot::None;
    case Kind::ErrorObject:
      if (key == "message") return Slot::ErrorMessage;
      if (key == "code") return Slot::ErrorCode;
      if (key == "syscall") return Slot::ErrorSyscall;
      if (key == "path") return Slot::ErrorPath;
      if (key == "hostname") return Slot::ErrorHostname;
      return Slot::None;
    default:
      return Slot::None;
  }
}

// Gives nullptr for a slot that takes no text; on_string_part and on_string both rely on that, so
// a string that is not wanted leaves nothing in part_.
RecordText* JobListHandler::text_slot(Slot slot) {
  switch (slot) {
    case Slot::Uid:
      return &record_.uid;
    case Slot::State:
      return &record_.state;
    case Slot::CreatedAt:
      return &record_.created_at;
    case Slot::UpdatedAt:
      return &record_.updated_at;
    case Slot::StartedAt:
      return &record_.started_at;
    case Slot::FinishedAt:
      return &record_.finished_at;
    case Slot::Module:
      return &step_.module;
    case Slot::Output:
      return &step_.output;
    case Slot::Executor:
      return &record_.executor;
    case Slot::Error:
    case Slot::ErrorText:
      return &error_.part;
    case Slot::ErrorMessage:
      return &error_.message;
    case Slot::ErrorCode:
      return &error_.code;
    case Slot::ErrorSyscall:
      return &error_.syscall;
    case Slot::ErrorPath:
      return &error_.path;
    case Slot::ErrorHostname:
      return &error_.hostname;
    case Slot::AttemptError:
      return &attempt_error_;
    default:
      return nullptr;
  }
}

void JobListHandler::reset_error() {
  record_.error.clear();
  // Goes with the text, since the elements of an error array add to this size.
  record_.error_size = 0;
  error_.reset();
}

// A value of another type than the member wants replaces what an earlier one gave. An error
// array's element of another type is only passed over.
void JobListHandler::not_a_string(Slot slot) {
  if (slot == Slot::ErrorText || slot == Slot::AttemptError) return;
  // For Slot::Error this reaches just error_.part; the text already in the record is cleared
  // further down.
  if (auto* field = text_slot(slot)) field->reset();
  if (slot == Slot::Actions || slot == Slot::Postrender) record_.reset_outputs();
  if (slot == Slot::Progress) record_.render_progress.reset();
  if (slot == Slot::Error) reset_error();
  if (slot == Slot::Attempts) {
    record_.attempts.reset();
    record_.attempt_errors.clear();
  }
  if (slot == Slot::AttemptCount) record_.attempts.reset();
  if (slot == Slot::AttemptErrors) record_.attempt_errors.clear();
}

// Integers arrive here as doubles too, so those beyond 2^53 may be rounded.
bool JobListHandler::number(double n) {
  const Slot slot = value_slot();
  if (slot == Slot::Progress) {
    record_.render_progress = n;
  } else if (slot == Slot::AttemptCount) {
    record_.attempts = n;
  } else {
    not_a_string(slot);
  }
  return true;
}

void JobListHandler::end_step() {
  // Judged at the step's end because module and output may come in either order. A step without an
  // output adds nothing; one without a module is added under an empty name.
  if (!step_.output) return;
  record_.add_step_output(step_.module ? std::string_view(*step_.module) : std::string_view(), *step_.output);
}

void JobListHandler::end_error_object() {
  const auto text = [](const RecordText& t) { return t ? std::string_view(*t) : std::string_view(); };
  record_.error = error_object_text({text(error_.message), text(error_.code), text(error_.syscall),
                                     text(error_.path), text(error_.hostname)});
  // The whole text's size, as error_object_text would join the whole members.
  const auto whole = [](const RecordText& t) { return t ? t.whole_size() : std::size_t{0}; };
  // A message that is present but empty counts as missing, and the size is then built from the
  // other members.
  if (whole(error_.message) > 0) {
    record_.error_size = whole(error_.message);
    return;
  }
  record_.error_size = 0;
  const RecordText& place = whole(error_.path) > 0 ? error_.path : error_.hostname;
  const std::array<const RecordText*, 3> parts{&error_.code, &error_.syscall, &place};
  for (const RecordText* part : parts) {
    if (whole(*part) == 0) continue;
    // One byte for the joint between two parts: a code of 6 bytes, a syscall of 4 and a path of 10
    // give 6 + 1 + 4 + 1 + 10 = 22. The hostname stands in when the path is missing or empty.
    if (record_.error_size > 0) ++record_.error_size;
    record_.error_size += whole(*part);
  }
}

void JobListHandler::end_record() {
  if (consumer) {
    // The one summary again and again, so that its texts keep their buffers.
    if (summarize(record_, current_)) consumer(current_);
    return;
  }
  JobSummary summary;
  // When summarize() returns false the record leaves no summary, so there can be fewer summaries
  // than list elements.
  if (summarize(record_, summary)) summaries.push_back(std::move(summary));
}

}  // namespace vestrel::nexrender::detail
