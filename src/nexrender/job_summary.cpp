#include "nexrender/job_summary.hpp"

#include <pthread.h>
#include <signal.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/json_text.hpp"
#include "core/processors.hpp"
#include "core/utf8.hpp"
#include "nexrender/detail/json_members.hpp"
#include "nexrender/job_states.hpp"

namespace vestrel {

namespace json = boost::json;
using nexrender::detail::optional_text;
using nexrender::detail::string_member;

namespace {

constexpr std::string_view kCopyModule = "@nexrender/action-copy";
// Between the texts of an error array, as the newest workers join them themselves.
constexpr std::string_view kErrorSeparator = "\n\n";
// A JobListJson's room from the start: about 100 jobs' summaries, below the size that web mode
// maps memory for (a mapping costs every request that needs one); a longer list grows.
constexpr std::size_t kListRoom = std::size_t{16} * 1024;

void append_optional_json_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

// Appends `part` to `text` after `separator`, unless `part` is empty (no separator before the first).
void append_part(std::string& text, std::string_view part, std::string_view separator) {
  if (part.empty()) return;
  if (!text.empty()) text.append(separator);
  text.append(part);
}

// An error object's text from its members, as job_error_text says.
std::string error_object_text(std::string_view message,
                              std::string_view code,
                              std::string_view syscall,
                              std::string_view path,
                              std::string_view hostname) {
  if (!message.empty()) return std::string(message);
  std::string text;
  append_part(text, code, " ");
  append_part(text, syscall, " ");
  append_part(text, path.empty() ? hostname : path, " ");
  return text;
}

// final_path_component, as a part of `path`.
std::string_view final_path_component_of(std::string_view path) {
  // Windows path rules, which also cover POSIX paths: both slashes separate, a prefix (drive,
  // \\server\share, \\?\ and \\.\ forms) and the root are never a final component.
  const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  bool verbatim = false;  // \\?\ paths: only the backslash separates
  std::size_t pos = 0;
  // The end of the component that starts at `from`.
  const auto component_end = [&](std::size_t from) {
    while (from < path.size() && !(verbatim ? path[from] == '\\' : is_sep(path[from]))) ++from;
    return from;
  };
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    if (path.size() >= 4 && path.substr(0, 4) == "\\\\?\\") {
      verbatim = true;
      pos = 4;
      if (path.substr(pos, 4) == "UNC\\") {
        pos = component_end(pos + 4);                         // server
        if (pos < path.size()) pos = component_end(pos + 1);  // share
      } else if (path.size() >= pos + 2 && is_letter(path[pos]) && path[pos + 1] == ':' &&
                 (path.size() == pos + 2 || path[pos + 2] == '\\')) {
        pos += 2;
      } else {
        pos = component_end(pos);
      }
    } else if (path.size() >= 4 && path[2] == '.' && is_sep(path[3])) {
      pos = component_end(4);  // a device name
    } else {
      const std::size_t server_end = component_end(2);
      const std::size_t share_end = server_end < path.size() ? component_end(server_end + 1) : server_end;
      if (server_end > 2 && share_end > server_end + 1) pos = share_end;
    }
  } else if (path.size() >= 2 && is_letter(path[0]) && path[1] == ':') {
    pos = 2;
  }

  std::string_view last;
  while (pos < path.size()) {
    const std::size_t end = component_end(pos);
    const auto part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  if (last.empty() || last == "..") return path;
  return last;
}

// The output path of a job: the copy step's output when there is one, else the first output of
// any step (the render server keeps no output path of its own for our jobs).
const json::string* output_path(const json::object& job) {
  const auto actions = job.find("actions");
  if (actions == job.end() || !actions->value().is_object()) return nullptr;
  const auto& actions_object = actions->value().get_object();
  const auto postrender = actions_object.find("postrender");
  if (postrender == actions_object.end() || !postrender->value().is_array()) return nullptr;
  const auto& steps = postrender->value().get_array();
  for (const auto& step : steps) {
    if (!step.is_object()) continue;
    const auto* module = string_member(step.get_object(), "module");
    const auto* output = string_member(step.get_object(), "output");
    if (module != nullptr && *module == kCopyModule && output != nullptr) return output;
  }
  for (const auto& step : steps) {
    if (!step.is_object()) continue;
    if (const auto* output = string_member(step.get_object(), "output")) return output;
  }
  return nullptr;
}

// What a job list's parser events mean for the summaries: the records of the top-level array,
// their uid, state, times, actions, progress, executor and error, the actions' postrender steps
// and each step's module and output, and the texts of an error array or the members of an error
// object. Everything else is only walked past. A member that occurs twice counts with its last
// value, as in a parsed object.
class JobListHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  bool root_is_array = false;
  std::vector<JobSummary> summaries;
  // When set, each summary goes here as its record ends instead of into `summaries`.
  JobListSummarizer::Consumer consumer;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) {
    const Slot slot = value_slot();
    if (slot == Slot::Root) root_is_array = true;
    Kind kind = Kind::Other;
    if (slot == Slot::Root) {
      kind = Kind::Records;
    } else if (slot == Slot::Postrender) {
      kind = Kind::Steps;
      job_.copy_output.reset();
      job_.any_output.reset();
    } else if (slot == Slot::Error) {
      kind = Kind::ErrorTexts;
      job_.reset_error();
    } else {
      not_a_string(slot);
    }
    frames_.push_back({kind});
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_object_begin(json::error_code&) {
    const Slot slot = value_slot();
    Kind kind = Kind::Other;
    if (slot == Slot::Record) {
      kind = Kind::Record;
      job_.reset();
    } else if (slot == Slot::Actions) {
      kind = Kind::Actions;
      job_.copy_output.reset();
      job_.any_output.reset();
    } else if (slot == Slot::Step) {
      kind = Kind::Step;
      step_.reset();
    } else if (slot == Slot::Error) {
      kind = Kind::ErrorObject;
      job_.reset_error();
    } else {
      not_a_string(slot);
    }
    frames_.push_back({kind});
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    const Kind kind = frames_.back().kind;
    frames_.pop_back();
    if (kind == Kind::Step) end_step();
    if (kind == Kind::ErrorObject) end_error_object();
    if (kind == Kind::Record) end_record();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (frames_.back().kind != Kind::Other) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    Frame& frame = frames_.back();
    if (frame.kind == Kind::Other) return true;
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) {
      key_.append(key);
      key = key_;
    }
    frame.member = member_slot(frame.kind, key);
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (text_slot(value_slot()) != nullptr) part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    const Slot slot = value_slot();
    if (auto* field = text_slot(slot)) {
      if (slot == Slot::Error) job_.reset_error();
      if (part_.empty()) {
        field->assign({s.data(), s.size()});
      } else {
        part_.append(s.data(), s.size());
        field->assign(part_);
        part_.clear();
      }
      if (slot == Slot::Error) job_.error = *job_.error_part;
      if (slot == Slot::ErrorText) append_part(job_.error, *job_.error_part, kErrorSeparator);
    } else {
      not_a_string(slot);
    }
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t n, json::string_view, json::error_code&) {
    return number(static_cast<double>(n));
  }
  bool on_uint64(std::uint64_t n, json::string_view, json::error_code&) {
    return number(static_cast<double>(n));
  }
  bool on_double(double n, json::string_view, json::error_code&) { return number(n); }
  bool on_bool(bool, json::error_code&) { return scalar(); }
  bool on_null(json::error_code&) { return scalar(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // A summary made by another handler's reading (see ReadAhead), as if this one had made it.
  void hand_on(JobSummary&& summary) {
    if (consumer) {
      consumer(summary);
    } else {
      summaries.push_back(std::move(summary));
    }
  }

  // For a reader that walks past values itself: false when the next value, whatever it is,
  // would change nothing (it is in no member or element these events look at).
  bool wants_next_value() const { return value_slot() != Slot::None; }
  // Back to the list itself (`depth` 1) or to before the document (0), dropping the containers
  // a reader had opened inside the record it gives up on. The record's events come again from
  // its start, and its first one resets what the dropped ones had gathered.
  void rewind(std::size_t depth) {
    frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(std::min(depth, frames_.size())),
                  frames_.end());
    key_.clear();
    part_.clear();
  }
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
    None
  };
  enum class Kind { Records, Record, Actions, Steps, Step, ErrorTexts, ErrorObject, Other };
  struct Frame {
    Kind kind;
    Slot member = Slot::None;  // of the member whose value comes next, in an object
  };
  // A text that may be missing, and that keeps its buffer when it is emptied: a list's thousands
  // of records then reuse the same few buffers instead of allocating texts they drop again.
  class Field {
   public:
    explicit operator bool() const { return set_; }
    const std::string& operator*() const { return text_; }
    void assign(std::string_view text) {
      text_.assign(text);
      set_ = true;
    }
    void reset() { set_ = false; }
    bool operator==(std::string_view text) const { return set_ && text_ == text; }

   private:
    std::string text_;
    bool set_ = false;
  };
  struct Job {
    Field uid, state, created_at, updated_at;
    Field copy_output;  // of the first copy step that has one
    Field any_output;   // of the first step that has one
    std::optional<double> progress;
    Field executor;
    std::string error;  // the error's text so far
    Field error_part;   // the error string, or the array element, just read
    Field error_message, error_code, error_syscall, error_path, error_hostname;  // of an error object
    void reset() {
      for (Field* f : {&uid, &state, &created_at, &updated_at, &copy_output, &any_output, &executor})
        f->reset();
      progress.reset();
      reset_error();
    }
    void reset_error() {
      error.clear();
      for (Field* f :
           {&error_part, &error_message, &error_code, &error_syscall, &error_path, &error_hostname}) {
        f->reset();
      }
    }
  };
  struct Step {
    Field module, output;
    void reset() {
      module.reset();
      output.reset();
    }
  };

  static Slot member_slot(Kind kind, std::string_view key) {
    switch (kind) {
      case Kind::Record:
        if (key == "uid") return Slot::Uid;
        if (key == "state") return Slot::State;
        if (key == "createdAt") return Slot::CreatedAt;
        if (key == "updatedAt") return Slot::UpdatedAt;
        if (key == "actions") return Slot::Actions;
        if (key == "renderProgress") return Slot::Progress;
        if (key == "executor") return Slot::Executor;
        if (key == "error") return Slot::Error;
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
      case Kind::Other:
        return Slot::None;
      default:
        return frame.member;
    }
  }

  Field* text_slot(Slot slot) {
    switch (slot) {
      case Slot::Uid:
        return &job_.uid;
      case Slot::State:
        return &job_.state;
      case Slot::CreatedAt:
        return &job_.created_at;
      case Slot::UpdatedAt:
        return &job_.updated_at;
      case Slot::Module:
        return &step_.module;
      case Slot::Output:
        return &step_.output;
      case Slot::Executor:
        return &job_.executor;
      case Slot::Error:
      case Slot::ErrorText:
        return &job_.error_part;
      case Slot::ErrorMessage:
        return &job_.error_message;
      case Slot::ErrorCode:
        return &job_.error_code;
      case Slot::ErrorSyscall:
        return &job_.error_syscall;
      case Slot::ErrorPath:
        return &job_.error_path;
      case Slot::ErrorHostname:
        return &job_.error_hostname;
      default:
        return nullptr;
    }
  }

  // A value of another type than the member wants replaces what an earlier one gave. An error
  // array's element of another type is only passed over.
  void not_a_string(Slot slot) {
    if (slot == Slot::ErrorText) return;
    if (auto* field = text_slot(slot)) field->reset();
    if (slot == Slot::Actions || slot == Slot::Postrender) {
      job_.copy_output.reset();
      job_.any_output.reset();
    }
    if (slot == Slot::Progress) job_.progress.reset();
    if (slot == Slot::Error) job_.reset_error();
  }
  bool scalar() {
    not_a_string(value_slot());
    return true;
  }
  bool number(double n) {
    const Slot slot = value_slot();
    if (slot == Slot::Progress) {
      job_.progress = n;
    } else {
      not_a_string(slot);
    }
    return true;
  }

  void end_step() {
    if (!step_.output) return;
    if (!job_.copy_output && step_.module == kCopyModule) job_.copy_output.assign(*step_.output);
    if (!job_.any_output) job_.any_output.assign(*step_.output);
  }
  void end_error_object() {
    const auto text = [](const Field& f) { return f ? std::string_view(*f) : std::string_view(); };
    job_.error = error_object_text(text(job_.error_message), text(job_.error_code), text(job_.error_syscall),
                                   text(job_.error_path), text(job_.error_hostname));
  }
  void end_record() {
    if (!job_.uid || !job_.state) return;
    // A consumer gets the one summary again and again, so that its texts keep their buffers.
    JobSummary& summary = consumer ? current_ : summaries.emplace_back();
    summary.uid.assign(*job_.uid);
    const Field& output = job_.copy_output ? job_.copy_output : job_.any_output;
    if (output) {
      summary.outfile_name.assign(final_path_component_of(*output));
    } else {
      summary.outfile_name.assign("job_").append(summary.uid);
    }
    summary.state.assign(*job_.state);
    assign_if(summary.created_at, static_cast<bool>(job_.created_at), *job_.created_at);
    assign_if(summary.updated_at, static_cast<bool>(job_.updated_at), *job_.updated_at);
    summary.progress.reset();
    if (job_.progress && nexrender::is_active_state(summary.state)) {
      summary.progress = progress_percent(*job_.progress);
    }
    assign_if(summary.error, nexrender::is_failed_state(summary.state) && !job_.error.empty(), job_.error);
    assign_if(summary.worker, job_.executor && !(*job_.executor).empty(), *job_.executor);
    if (consumer) consumer(summary);
  }
  // `text` into `field` when `set` (reusing the buffer it has), else nothing there.
  static void assign_if(std::optional<std::string>& field, bool set, std::string_view text) {
    if (!set) {
      field.reset();
    } else if (field) {
      field->assign(text);
    } else {
      field.emplace(text);
    }
  }

  std::vector<Frame> frames_;
  std::string key_, part_;  // the pieces of a key or string that came in parts
  Job job_;
  Step step_;
  JobSummary current_;  // what a consumer is handed
};

// A reader for the shape the render server writes its records in, which hands the same events to
// the same handler several times faster than Boost.JSON's parser: it does no more than the
// handler needs (a value the handler ignores is only checked, never decoded) and leaves anything
// unusual to the parser. It reads one record from text that is all at hand; it gives up (false)
// where the text ends before the record does, and at anything it does not check as exactly as
// the parser would: an exponent, a \u escape of a surrogate, a control character, malformed
// UTF-8, nesting deeper than kMaxDepth, or any text that is not JSON. Given up or not, it never
// refuses a text that the parser would take, nor takes one that the parser would refuse: the
// parser then reads the record again from its start.
class RecordScanner {
 public:
  explicit RecordScanner(JobListHandler& handler) : handler_(handler) {}

  // Reads the record at `at`, which is its "{", and moves `at` past its "}".
  bool record(const char*& at, const char* end) {
    p_ = at;
    end_ = end;
    depth_ = 0;
    if (!object(true)) return false;
    at = p_;
    return true;
  }

 private:
  static constexpr int kMaxDepth = 16;  // the parser's limit is 32, counted from the list

  // The bytes that stand for themselves inside a string.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();

  // The end of the bytes from `p` on that stand for themselves in a string. Most of a job list
  // is such bytes, so they are looked at 16 at a time where the processor allows.
  static const char* plain_run(const char* p, const char* end) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);  // as signed bytes, below it: control or not ASCII
    while (end - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                       _mm_cmplt_epi8(bytes, space));
      if (const int mask = _mm_movemask_epi8(special); mask != 0)
        return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
    while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    return p;
  }

  bool more() const {
    return p_ < end_;
  }
  // Skips white space; false when the text ends first.
  bool space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ < end_;
  }

  bool value(bool wanted) {
    switch (*p_) {
      case '{':
        return object(wanted);
      case '[':
        return array(wanted);
      case '"': {
        std::string_view text;
        if (!string(wanted, text)) return false;
        if (wanted) handler_.on_string(text, text.size(), ec_);
        return true;
      }
      case 't':
        return literal("true") && (!wanted || handler_.on_bool(true, ec_));
      case 'f':
        return literal("false") && (!wanted || handler_.on_bool(false, ec_));
      case 'n':
        return literal("null") && (!wanted || handler_.on_null(ec_));
      default:
        return number(wanted);
    }
  }

  bool object(bool wanted) {
    ++p_;
    if (++depth_ > kMaxDepth) return false;
    if (wanted) handler_.on_object_begin(ec_);
    if (!space()) return false;
    if (*p_ != '}') {
      for (;;) {
        std::string_view key;
        if (*p_ != '"' || !string(wanted, key)) return false;
        if (wanted) handler_.on_key(key, key.size(), ec_);
        if (!space() || *p_ != ':') return false;
        ++p_;
        if (!space() || !value(wanted && handler_.wants_next_value()) || !space()) return false;
        if (*p_ == '}') break;
        if (*p_ != ',') return false;
        ++p_;
        if (!space()) return false;
      }
    }
    ++p_;
    --depth_;
    if (wanted) handler_.on_object_end(0, ec_);
    return true;
  }

  bool array(bool wanted) {
    ++p_;
    if (++depth_ > kMaxDepth) return false;
    if (wanted) handler_.on_array_begin(ec_);
    if (!space()) return false;
    if (*p_ != ']') {
      for (;;) {
        if (!value(wanted && handler_.wants_next_value()) || !space()) return false;
        if (*p_ == ']') break;
        if (*p_ != ',') return false;
        ++p_;
        if (!space()) return false;
      }
    }
    ++p_;
    --depth_;
    if (wanted) handler_.on_array_end(0, ec_);
    return true;
  }

  // The string at the opening quote; its decoded text in `text` when `decode` (valid until the
  // next string), else only checked.
  bool string(bool decode, std::string_view& text) {
    const char* run = ++p_;  // the bytes not yet copied to scratch_
    bool escaped = false;
    for (;;) {
      p_ = plain_run(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (!escaped) {
          text = std::string_view(run, static_cast<std::size_t>(p_ - run));
        } else {
          if (decode) scratch_.append(run, p_);
          text = scratch_;
        }
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        if (!utf8_sequence()) return false;
        continue;
      }
      if (c != '\\') return false;  // a control character
      if (decode) {
        if (!escaped) scratch_.clear();
        scratch_.append(run, p_);
      }
      escaped = true;
      if (!escape(decode)) return false;
      run = p_;
    }
  }

  // The escape at the backslash, appended to scratch_ when `decode`.
  bool escape(bool decode) {
    if (end_ - p_ < 2) return false;
    char out = 0;
    switch (p_[1]) {
      case '"':
      case '\\':
      case '/':
        out = p_[1];
        break;
      case 'b':
        out = '\b';
        break;
      case 'f':
        out = '\f';
        break;
      case 'n':
        out = '\n';
        break;
      case 'r':
        out = '\r';
        break;
      case 't':
        out = '\t';
        break;
      case 'u':
        return unicode_escape(decode);
      default:
        return false;
    }
    if (decode) scratch_.push_back(out);
    p_ += 2;
    return true;
  }

  bool unicode_escape(bool decode) {
    if (end_ - p_ < 6) return false;
    std::uint32_t code = 0;
    for (int i = 2; i < 6; ++i) {
      const char h = p_[i];
      std::uint32_t digit = 0;
      if (h >= '0' && h <= '9') {
        digit = static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        digit = static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        digit = static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return false;
      }
      code = code * 16 + digit;
    }
    // A surrogate is named differently by the parser depending on what follows it (see the
    // header): it reads those itself.
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    if (decode) utf8::append(scratch_, code);
    p_ += 6;
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes (Unicode's table of them: no overlong
  // forms, no surrogates, nothing above U+10FFFF). Not utf8::decode: the scan of every byte of
  // a listing steps this pointer inline and needs no code point.
  bool utf8_sequence() {
    const auto byte = [this](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const unsigned char lead = byte(0);
    std::ptrdiff_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ < length) return false;
    if (byte(1) < low || byte(1) > high) return false;
    for (std::ptrdiff_t i = 2; i < length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
    }
    p_ += length;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // A number without an exponent; its value goes to the handler as the parser reads it.
  bool number(bool wanted) {
    const auto digit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (!digit()) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    if (more() && *p_ == '.') {
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    // The text may end inside the number, and an exponent is left to the parser.
    if (!more() || *p_ == 'e' || *p_ == 'E') return false;
    if (!wanted) return true;
    // Only a render progress needs the value, and few records carry one: the parser itself
    // reads it, so that it is the same double to the last bit.
    json::error_code ec;
    const json::value parsed =
        json::parse(json::string_view(start, static_cast<std::size_t>(p_ - start)), ec);
    if (ec || !parsed.is_number()) return false;
    return handler_.on_double(parsed.to_number<double>(), {}, ec_);
  }

  JobListHandler& handler_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  int depth_ = 0;
  std::string scratch_;  // a string's text when it holds escapes
  json::error_code ec_;  // the handler's, which it never sets
};

// Where a reader ahead may start: the render server writes each record with its uid first, so
// this is how one record ends and the next begins. (A text cannot hold these bytes, its quote
// would end it; in a nested list of objects they cost only a wasted read ahead: see ReadAhead.)
constexpr std::string_view kRecordBoundary = R"(},{"uid":)";

// White space, as JSON has it.
const char* skip_space(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

// Waiting for another thread by looking, not sleeping: a thread that sleeps took 50 to 400
// microseconds to wake on a virtual machine, longer than most of these waits. A millisecond or
// two at most, then the thread sleeps after all. Each look gives way to any other thread that
// is ready to run on this processor, such as the one receiving the list.
constexpr int kSpins = 1500;
void pause() {
  std::this_thread::yield();
}

// The buffers of kept texts, handed from one long list to the next: a fresh page costs a fault
// when it is first written (several microseconds each in a virtual machine), and the pages of a
// 600 KB text took longer to fault than to read. Held until release_job_list_buffers().
class SpareTexts {
 public:
  // A buffer bigger than this is not kept: it would hold that much for a rare list.
  static constexpr std::size_t kMaxKept = std::size_t{16} << 20;

  static std::string take() {
    const std::scoped_lock lock(mutex());
    auto& spares = texts();
    if (spares.empty()) return {};
    std::string text = std::move(spares.back());
    spares.pop_back();
    return text;
  }
  static void give(std::string&& text) {
    if (text.capacity() > kMaxKept) return;
    text.clear();
    const std::scoped_lock lock(mutex());
    texts().push_back(std::move(text));
  }
  static void release() {
    std::vector<std::string> released;
    const std::scoped_lock lock(mutex());
    released.swap(texts());
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& texts() {
    static std::vector<std::string> t;
    return t;
  }
};

// Records read on another thread, ahead of the reader in order, from what looks like the start
// of a record, in text that is at hand up to `end`. They count only if the reader in order comes to
// exactly that place, between two elements of the list: then they are the summaries that it
// would have made itself (the scanner reads a record alike wherever its reading started), and
// it goes on from where this one stopped. The read stops at the first record the scanner gives
// up on, at the end of the list, at `next` (where the next one starts), or when abandoned.
class ReadAhead {
 public:
  // `as_text`: the summaries are written to a JobListJson (text(), once any has been read)
  // instead of kept.
  ReadAhead(const char* start, const char* next, const char* end, bool as_text)
      : start_(start), stop_(start), next_(next), end_(end), as_text_(as_text) {}

  const char* start() const { return start_; }

  // On a reader thread: reads the part, unless the reader in order has taken it back first.
  void run() noexcept {
    int waiting = kWaiting;
    if (!state_.compare_exchange_strong(waiting, kReading, std::memory_order_acquire)) return;
    read();
    state_.store(kDone, std::memory_order_release);
    state_.notify_all();
  }

  // By the reader in order, once: true when the part has been read (stop() and summaries() then
  // hold what it gave), after waiting for a read under way; false when no thread had taken it
  // up yet, and none ever will.
  bool finish() {
    int waiting = kWaiting;
    if (state_.compare_exchange_strong(waiting, kTakenBack, std::memory_order_acquire)) return false;
    // The rest of a read under way is mostly shorter than a sleeping thread takes to wake.
    for (int spins = 0; spins < kSpins && state_.load(std::memory_order_acquire) != kDone; ++spins) pause();
    for (int state = state_.load(std::memory_order_acquire); state != kDone;
         state = state_.load(std::memory_order_acquire)) {
      state_.wait(state, std::memory_order_acquire);
    }
    return true;
  }
  // finish(), for a part the reader in order has gone past: a read under way stops at its next
  // record.
  void abandon() {
    abandoned_.store(true, std::memory_order_relaxed);
    finish();
  }

  // The end of the last record read (start() when none), and the summaries, to be taken.
  const char* stop() const { return stop_; }
  std::vector<JobSummary>& summaries() { return summaries_; }
  const JobListJson& text() const { return *text_; }

 private:
  static constexpr int kWaiting = 0, kReading = 1, kDone = 2, kTakenBack = 3;

  void read() noexcept {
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

  const char* start_;
  const char* stop_;
  const char* next_;
  const char* end_;
  bool as_text_;
  std::vector<JobSummary> summaries_;
  std::optional<JobListJson> text_;
  std::atomic<int> state_{kWaiting};
  std::atomic<bool> abandoned_{false};
};

// The threads that read parts of long job lists for every list of the process: one fewer than
// the processors it may use, up to three, started with the first list that needs them (starting
// a thread costs about what reading 20 KB of a list does, and ending one as much again). A part
// waits until one of them is free; the reader in order takes back one that is still waiting when
// it gets there, so that a busy pool costs a list no more than reading it in order would.
class ReaderPool {
 public:
  static constexpr unsigned kMaxThreads = 3;
  static constexpr auto kLookFor = std::chrono::milliseconds(20);

  // Null when the process may use one processor only, or no thread could be started.
  static ReaderPool* get() {
    static ReaderPool* const pool = [] {
      const unsigned threads = std::min(usable_processors(), kMaxThreads + 1) - 1;
      if (threads == 0) return static_cast<ReaderPool*>(nullptr);
      // Kept for the life of the process: its threads wait for work and hold no resources.
      auto* made = new ReaderPool(threads);
      return made->threads_.empty() ? nullptr : made;
    }();
    return pool;
  }

  std::size_t threads() const { return threads_.size(); }

  void post(std::shared_ptr<ReadAhead> part) {
    {
      const std::scoped_lock lock(mutex_);
      parts_.push_back(std::move(part));
      queued_.fetch_add(1, std::memory_order_release);
    }
    ready_.notify_one();
  }

  // A long list has started to arrive, and its parts will come as it does: the threads wake now
  // and look for them until it has arrived (arrived()), so that none has to wake for a part.
  // Looking stops after kLookFor all the same, for a list that stalls.
  void expect() {
    arriving_.fetch_add(1, std::memory_order_relaxed);
    {
      const std::scoped_lock lock(mutex_);
      ++expected_;
    }
    ready_.notify_all();
  }
  void arrived() { arriving_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  explicit ReaderPool(unsigned threads) {
    // The threads take no signal: a stop is the main thread's to handle, and one arriving at a
    // thread that had not blocked it while the program ends could end it by default.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    for (unsigned i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;  // fewer threads
      }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  [[noreturn]] void run() {
    std::uint64_t seen = 0;  // of expected_
    bool look = false;       // look for a part before sleeping
    for (;;) {
      std::shared_ptr<ReadAhead> part;
      {
        std::unique_lock lock(mutex_);
        if (!look) ready_.wait(lock, [&] { return !parts_.empty() || expected_ != seen; });
        seen = expected_;
        if (parts_.empty()) {
          lock.unlock();
          look_for_parts();
          lock.lock();
        }
        look = false;
        if (parts_.empty()) continue;
        part = std::move(parts_.front());
        parts_.pop_front();
        queued_.fetch_sub(1, std::memory_order_relaxed);
      }
      part->run();
      // The next part of a list still arriving is on its way: sleeping now would mean waking
      // for it.
      look = arriving_.load(std::memory_order_relaxed) > 0;
    }
  }

  // Until a part is queued: for a moment, or while a long list is arriving (kLookFor at most).
  void look_for_parts() {
    const auto until = std::chrono::steady_clock::now() + kLookFor;
    for (int spins = 0; queued_.load(std::memory_order_acquire) == 0; ++spins) {
      if (spins >= kSpins &&
          (arriving_.load(std::memory_order_relaxed) == 0 || std::chrono::steady_clock::now() > until))
        return;
      pause();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<ReadAhead>> parts_;
  std::atomic<std::size_t> queued_{0};  // parts_.size(), for looking without the lock
  std::atomic<int> arriving_{0};        // long lists that are arriving
  std::uint64_t expected_ = 0;          // how many times expect() was called
  std::vector<std::thread> threads_;
};

}  // namespace

// The records are read by RecordScanner where it can, in place in the piece they arrive in, and
// by Boost.JSON's parser where it cannot: a record cut by the end of a piece, or one with
// something the scanner leaves to the parser. Both drive the one handler. The parser is primed
// with text that brings it to where the scanner stands ("[null," after a comma: the null is an
// element the handler ignores), reads the record, and hands back after it; it reads everything
// from the list's end on, and anything the scanner cannot place, and then keeps reading to the end.
struct JobListSummarizer::Impl {
  // Who reads the text now.
  enum class Reader { Scanner, ParserForElement, Parser };
  // Where the scanner stands in the text.
  enum class Place { Start, Open, AfterElement, AfterComma };

  // Pieces are read as they come until this much text has been; the rest is kept and read by
  // finish() in parts of kPartSize or more, one on this thread and the others on the reader
  // pool's. Reading a
  // piece as it comes holds up the next one, and the server's sending with it: the first of a
  // connection's pieces are small, as its receive window is.
  static constexpr std::size_t kKeepFrom = std::size_t{16} * 1024;
  static constexpr std::size_t kPartSize = std::size_t{64} * 1024;
  // What the kept text may take before it is copied to grow: pages are only touched as they are
  // written to, so a shorter text costs no more.
  static constexpr std::size_t kKeptRoom = std::size_t{1} << 20;

  json::basic_parser<JobListHandler> parser{json::parse_options{}};
  RecordScanner scanner{parser.handler()};
  Reader reader = Reader::Scanner;
  Place place = Place::Start;
  bool parser_fresh = true;  // the parser has seen nothing yet
  std::size_t written = 0;   // bytes of text so far
  std::size_t posted = 0;    // the kept text up to here has readers ahead posted
  bool keeping = false;      // the pieces go to `kept`, and the pool expects their parts
  std::string kept;
  std::optional<bool> several;    // whether there is a reader pool
  JobListJson* answer = nullptr;  // where the summaries go as text, if they do
  // While read_kept runs: the readers ahead, by where they start, and the next one to meet.
  std::vector<std::shared_ptr<ReadAhead>> aheads;
  std::size_t next_ahead = 0;
  // Where the element the parser reads ends: its brackets outside strings, counted.
  struct ElementEnd {
    std::size_t depth = 0;
    bool closed = false;
    bool in_string = false;
    bool after_backslash = false;
    // The end of the element in [p, end), or `end`.
    const char* find(const char* p, const char* end) {
      for (; p < end; ++p) {
        const char c = *p;
        if (in_string) {
          if (after_backslash) {
            after_backslash = false;
          } else if (c == '\\') {
            after_backslash = true;
          } else if (c == '"') {
            in_string = false;
          }
        } else if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          closed = true;
          return p + 1;
        }
      }
      return end;
    }
  } element;

  Status parse(const char* p, const char* end) {
    json::error_code ec;
    const auto size = static_cast<std::size_t>(end - p);
    const std::size_t used = parser.write_some(true, p, size, ec);
    // As json::parse: all of the text is one document, and nothing but white space may follow it.
    // The parser stops at the end of the document; the failure is made its own, so that it stays.
    if (!ec && used < size) {
      ec = json::error::extra_data;
      parser.fail(ec);
    }
    if (ec) {
      reader = Reader::Parser;
      return std::unexpected(Error(ec.message()));
    }
    return {};
  }

  // The parser takes over at `at`, which the scanner has not read.
  void hand_over(const char* at, const char* end) {
    std::string_view prime;
    if (parser_fresh) {
      parser.handler().rewind(0);
      if (place == Place::Open) prime = "[";
      if (place == Place::AfterElement) prime = "[null";
      if (place == Place::AfterComma) prime = "[null,";
    } else {
      // The parser stands after the last element it read, and the scanner's have been alike.
      parser.handler().rewind(1);
      if (place == Place::AfterComma) prime = ",";
    }
    parser_fresh = false;
    // A prime is the start of a valid list and cannot fail; were it to, the parser would keep
    // the failure and every later write would report it.
    if (!prime.empty() && !parse(prime.data(), prime.data() + prime.size())) return;
    const bool element_next = place == Place::Open || place == Place::AfterComma;
    if (element_next && at < end && (*at == '{' || *at == '[')) {
      reader = Reader::ParserForElement;
      element = {};
    } else {
      reader = Reader::Parser;
    }
  }

  // Reads on from `p` with the scanner; returns where it handed over to the parser, or `end`.
  const char* scan(const char* p, const char* end) {
    const auto space = [&] {
      while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
      return p < end;
    };
    for (;;) {
      switch (place) {
        case Place::Start:
          if (p == end) return end;
          if (*p != '[') break;
          {
            json::error_code ec;
            parser.handler().on_document_begin(ec);
            parser.handler().on_array_begin(ec);
          }
          ++p;
          place = Place::Open;
          continue;
        case Place::Open:
        case Place::AfterComma:
          if (!space()) return end;
          if (meet_read_ahead(p)) continue;
          if (*p == '{' && scanner.record(p, end)) {
            place = Place::AfterElement;
            continue;
          }
          break;
        case Place::AfterElement:
          if (!space()) return end;
          if (*p != ',') break;
          ++p;
          place = Place::AfterComma;
          continue;
      }
      hand_over(p, end);
      return p;
    }
  }

  // At `p`, between two elements of the list: when a reader ahead started here, takes its
  // summaries and moves `p` to where it stopped (true when it read any).
  bool meet_read_ahead(const char*& p) {
    while (next_ahead < aheads.size() && aheads[next_ahead]->start() < p) aheads[next_ahead++]->abandon();
    if (next_ahead == aheads.size() || aheads[next_ahead]->start() != p) return false;
    ReadAhead& ahead = *aheads[next_ahead++];
    if (!ahead.finish()) return false;  // not taken up: read on here
    const char* stop = ahead.stop();
    if (stop == p) return false;  // it read no record
    if (answer != nullptr) {
      answer->add_all(ahead.text());
    } else {
      for (auto& summary : ahead.summaries()) parser.handler().hand_on(std::move(summary));
    }
    p = stop;
    place = Place::AfterElement;
    return true;
  }

  // A piece of the text: read at once while the text is short, else kept for finish().
  Status write_piece(std::string_view piece) {
    // Only while the scanner is in charge, or the parser for one cut record: the parser reading
    // the rest, or having failed, reads each piece as it comes.
    if (!keeping && written >= kKeepFrom && reader != Reader::Parser && several_processors()) {
      keeping = true;
      kept = SpareTexts::take();
      kept.reserve(kKeptRoom);
      ReaderPool::get()->expect();
    }
    written += piece.size();
    if (!keeping) return write(piece.data(), piece.data() + piece.size());
    if (kept.size() + piece.size() > kept.capacity()) drop_reads_ahead();  // the text moves
    kept.append(piece);
    // Each part of kPartSize is read on the pool while the rest arrives.
    if (kept.size() - posted >= kPartSize) {
      const std::string_view part(kept.data() + posted, kept.size() - posted);
      if (const auto found = part.find(kRecordBoundary); found != std::string_view::npos) {
        post(part.data() + found + 2, nullptr, part.data() + part.size());
      }
      posted = kept.size();
    }
    return {};
  }

  // A list given up before its end (a failed or stalled read) still has readers on its text.
  ~Impl() {
    drop_reads_ahead();
    if (keeping) ReaderPool::get()->arrived();
  }
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The readers ahead of text about to move: what they read is left to the reader in order.
  void drop_reads_ahead() {
    for (; next_ahead < aheads.size(); ++next_ahead) aheads[next_ahead]->abandon();
    aheads.clear();
    next_ahead = 0;
  }

  bool several_processors() {
    if (!several) several = ReaderPool::get() != nullptr;
    return *several;
  }

  // The kept text, in order, meeting the readers ahead; what came after the last part posted
  // is shared between this thread and the pool's.
  Status read_kept() {
    const char* begin = kept.data();
    const char* end = begin + kept.size();
    post_parts(begin + posted, end);
    keeping = false;
    ReaderPool::get()->arrived();
    auto read = write(begin, end);
    drop_reads_ahead();  // the text goes once no reader ahead is left reading it
    posted = 0;
    SpareTexts::give(std::exchange(kept, std::string()));
    return read;
  }

  // A reader ahead from `start` (the "{" of what looks like a record) to `next` or `end`.
  void post(const char* start, const char* next, const char* end) {
    aheads.push_back(std::make_shared<ReadAhead>(start, next, end, answer != nullptr));
    ReaderPool::get()->post(aheads.back());
  }

  // [begin, end) in parts of kPartSize or more, one more than the pool has threads: this thread
  // reads the first, and each reader ahead starts at the first record boundary past its share.
  void post_parts(const char* begin, const char* end) {
    const auto size = static_cast<std::size_t>(end - begin);
    const std::size_t parts = std::min(ReaderPool::get()->threads() + 1, size / kPartSize);
    std::vector<const char*> starts;
    for (std::size_t i = 1; i < parts; ++i) {
      const std::string_view rest(begin + size * i / parts, size - size * i / parts);
      const auto found = rest.find(kRecordBoundary);
      if (found == std::string_view::npos) break;
      const char* start = rest.data() + found + 2;  // the record's "{"
      if (starts.empty() || start > starts.back()) starts.push_back(start);
    }
    for (std::size_t i = 0; i < starts.size(); ++i)
      post(starts[i], i + 1 < starts.size() ? starts[i + 1] : nullptr, end);
  }

  Status write(const char* p, const char* end) {
    for (;;) {
      switch (reader) {
        case Reader::Scanner:
          p = scan(p, end);
          if (reader == Reader::Scanner) return {};
          break;
        case Reader::ParserForElement: {
          const char* stop = element.find(p, end);
          if (auto parsed = parse(p, stop); !parsed) return parsed;
          p = stop;
          if (element.closed) {
            place = Place::AfterElement;
            reader = parser.handler().in_list() ? Reader::Scanner : Reader::Parser;
          }
          if (p == end) return {};
          break;
        }
        case Reader::Parser:
          return parse(p, end);
      }
    }
  }
};

JobListSummarizer::JobListSummarizer() : impl_(std::make_unique<Impl>()) {}
JobListSummarizer::JobListSummarizer(Consumer consumer) : impl_(std::make_unique<Impl>()) {
  impl_->parser.handler().consumer = std::move(consumer);
}
JobListSummarizer::JobListSummarizer(JobListJson& answer) : impl_(std::make_unique<Impl>()) {
  impl_->answer = &answer;
  impl_->parser.handler().consumer = [&answer](const JobSummary& s) { answer.add(s); };
}
JobListSummarizer::~JobListSummarizer() = default;
JobListSummarizer::JobListSummarizer(JobListSummarizer&&) noexcept = default;
JobListSummarizer& JobListSummarizer::operator=(JobListSummarizer&&) noexcept = default;

Status JobListSummarizer::write(std::string_view piece) {
  return impl_->write_piece(piece);
}

Result<std::vector<JobSummary>> JobListSummarizer::finish() {
  if (impl_->keeping) {
    if (auto read = impl_->read_kept(); !read) return std::unexpected(std::move(read.error()));
  }
  // The parser always reads the end of the text, so that a list cut short fails as it says.
  if (impl_->reader == Impl::Reader::Scanner) impl_->hand_over(nullptr, nullptr);
  json::error_code ec;
  impl_->parser.write_some(false, nullptr, 0, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  if (!impl_->parser.handler().root_is_array) {
    return std::unexpected(Error("the job list is not a JSON array"));
  }
  return std::move(impl_->parser.handler().summaries);
}

void release_job_list_buffers() {
  SpareTexts::release();
}

Result<std::vector<JobSummary>> summarize_job_list(std::string_view text) {
  JobListSummarizer summarizer;
  if (auto written = summarizer.write(text); !written) return std::unexpected(std::move(written.error()));
  return summarizer.finish();
}

json::object to_json(const JobSummary& summary) {
  json::object object;
  object["uid"] = summary.uid;
  object["outfile_name"] = summary.outfile_name;
  object["state"] = summary.state;
  object["created_at"] = summary.created_at ? json::value(*summary.created_at) : json::value(nullptr);
  object["updated_at"] = summary.updated_at ? json::value(*summary.updated_at) : json::value(nullptr);
  if (summary.progress) object["progress"] = *summary.progress;
  if (summary.error) object["error"] = *summary.error;
  if (summary.worker) object["worker"] = *summary.worker;
  return object;
}

JobListJson::JobListJson() {
  text_.reserve(kListRoom);
  text_.push_back('[');
}

void JobListJson::add(const JobSummary& s) {
  if (text_.size() > 1) text_.push_back(',');
  text_ += "{\"uid\":";
  append_json_string(text_, s.uid);
  text_ += ",\"outfile_name\":";
  append_json_string(text_, s.outfile_name);
  text_ += ",\"state\":";
  append_json_string(text_, s.state);
  text_ += ",\"created_at\":";
  append_optional_json_string(text_, s.created_at);
  text_ += ",\"updated_at\":";
  append_optional_json_string(text_, s.updated_at);
  // Only what the record has, so that a record without them is written as it always was.
  if (s.progress) {
    text_ += ",\"progress\":";
    text_ += std::to_string(*s.progress);
  }
  if (s.error) {
    text_ += ",\"error\":";
    append_json_string(text_, *s.error);
  }
  if (s.worker) {
    text_ += ",\"worker\":";
    append_json_string(text_, *s.worker);
  }
  text_.push_back('}');
}

void JobListJson::add_all(const JobListJson& more) {
  if (more.text_.size() <= 1) return;
  if (text_.size() > 1) text_.push_back(',');
  text_.append(more.text_, 1);
}

std::string JobListJson::take() {
  text_.push_back(']');
  return std::exchange(text_, std::string());
}

std::string job_list_json(const std::vector<JobSummary>& summaries) {
  JobListJson answer;
  for (const auto& s : summaries) answer.add(s);
  return answer.take();
}

std::string job_error_text(const json::value& error) {
  if (const auto* text = error.if_string()) return std::string(*text);
  std::string out;
  if (const auto* texts = error.if_array()) {
    for (const auto& element : *texts) {
      if (const auto* part = element.if_string()) append_part(out, *part, kErrorSeparator);
    }
  } else if (const auto* object = error.if_object()) {
    const auto text = [object](std::string_view key) {
      const auto* member = string_member(*object, key);
      return member != nullptr ? std::string_view(*member) : std::string_view();
    };
    out = error_object_text(text("message"), text("code"), text("syscall"), text("path"), text("hostname"));
  }
  return out;
}

int progress_percent(double render_progress) {
  if (!(render_progress > 0)) return 0;  // NaN too
  if (render_progress >= 100) return 100;
  return static_cast<int>(std::floor(render_progress));
}

std::string final_path_component(std::string_view path) {
  return std::string(final_path_component_of(path));
}

std::optional<JobSummary> summarize_job(const json::value& job) {
  if (!job.is_object()) return std::nullopt;
  const auto& record = job.get_object();
  const auto* uid = string_member(record, "uid");
  if (uid == nullptr) return std::nullopt;
  const auto* state = string_member(record, "state");
  if (state == nullptr) return std::nullopt;

  JobSummary summary;
  summary.uid = std::string(*uid);
  if (const auto* path = output_path(record)) {
    summary.outfile_name = final_path_component(*path);
  } else {
    summary.outfile_name = "job_" + summary.uid;
  }
  summary.state = std::string(*state);
  summary.created_at = optional_text(record, "createdAt");
  summary.updated_at = optional_text(record, "updatedAt");
  if (const auto* progress = record.if_contains("renderProgress");
      progress != nullptr && progress->is_number() && nexrender::is_active_state(summary.state)) {
    summary.progress = progress_percent(progress->to_number<double>());
  }
  if (const auto* error = record.if_contains("error");
      error != nullptr && nexrender::is_failed_state(summary.state)) {
    if (auto text = job_error_text(*error); !text.empty()) summary.error = std::move(text);
  }
  if (const auto* executor = string_member(record, "executor"); executor != nullptr && !executor->empty()) {
    summary.worker = std::string(*executor);
  }
  return summary;
}

}  // namespace vestrel
