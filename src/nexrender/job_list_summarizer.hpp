// File: job_list_summarizer.hpp
// The summaries of a render server's job list read from its text in one pass, without building
// JSON values, as the text arrives: what the dashboard's job list is made of.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error.hpp"
#include "nexrender/job_summary.hpp"

namespace vestrel {

class JobListJson;  // job_list_json.hpp
class ThreadPool;   // core/thread_pool.hpp

// What a reader of a job list has to say about one of its records, which it read all the same
// (Mended) or left out (Unread).
struct JobListNote {
  enum class Kind {
    Mended,  // its text held bytes that are not UTF-8 or a lone surrogate escape: read as U+FFFD
    Unread,  // an object whose extent is clear but whose inside is not JSON: left out
  };
  Kind kind = Kind::Unread;
  std::optional<std::string> uid;  // when the record gave one before its fault
  std::size_t offset = 0;          // of the record's "{" in the list's text
  std::string reason;              // Unread: the parser's, "syntax error"...
};

// The note as a log line: "Left out job {uid} of the render server's job list: {reason} (its
// record starts at byte {offset})", or "Left out the record at byte {offset} of ...: {reason}"
// without a uid; "Job {uid} of the render server's job list holds text that is not UTF-8 or a
// lone surrogate escape: it is read with U+FFFD in its place".
std::string describe(const JobListNote& note);

// Logs each note as a warning under "vestrel::nexrender", `consequence` after a record left out,
// but a line it logged for the last listings once only: the watch lists every few seconds.
void warn_about(const std::vector<JobListNote>& notes, std::string_view consequence = {});

// The summaries of a job list's text, the records in order, as summarize_job sees each one.
// Every JSON text is read, however deep its parts, invalid UTF-8 and lone surrogate escapes
// included (in texts a summary shows, as U+FFFD). An element of the list that is an object but
// not JSON inside is left out (a note of its kind Unread); anything else that is not JSON fails,
// with the parser's reason and where it is ("incomplete JSON at byte 12", "extra data at byte
// 40"...), and so does a text that is not an array: "the job list is not a JSON array".
Result<std::vector<JobSummary>> summarize_job_list(std::string_view text);

// The records of a job list's text as JSON values, for the readers that need more of a record
// than its summary (job control, the existing-jobs rule): the elements of the list that
// summarize_job_list reads, in order, each parsed on its own (mended as TextMender mends it, so
// that a part nested deeper than it keeps is null), and its notes. Fails as it does.
struct JobListRecords {
  std::vector<boost::json::value> records;
  std::vector<JobListNote> notes;
};
Result<JobListRecords> read_job_list(std::string_view text);

// summarize_job_list over a text that comes in pieces, such as a body while it is received:
// write() each piece in order, then finish(). However the text is cut, the outcome is that of
// summarize_job_list on the whole of it: the same summaries, or a failure with the same message.
// One exception: Boost.JSON 1.81 reads a \u escape one way when enough of its buffer follows it
// and another way when less does, and the two name a malformed surrogate differently; so where a
// piece ends close after one, the message may be "illegal leading surrogate", "illegal trailing
// surrogate" or "expected hex digit" where the whole text gives another of these three.
//
// The first pieces are read as they come: write() fails as soon as the text so far cannot begin
// a JSON document (or something follows the document); once it has failed it fails again, with
// the same error, and so does finish(). Past them, where a summarizer is given readers (the
// program's pool, which it starts next to its runtime's threads where it may use more than one
// processor; nullptr or a pool without threads for none: the list is then read on the thread
// that summarizes it, which the pool must outlive), the rest of the text is kept: its parts are read on the
// readers while the rest arrives, and finish() reads it in order, taking what they read where it meets their
// starts (a part that began at what only looked like a record's start is dropped). A fault there is then
// finish()'s. Memory is that of the summaries and the open containers, and of the kept text, whose buffer is
// kept for the next long list until release_job_list_buffers().
//
// A summarizer made with a consumer hands it each summary as soon as its record ends, in order,
// instead of keeping them (the summary is valid only during the call), and finish() then returns
// none. A failure may come after summaries have been handed on: the consumer's caller drops them.
// One made with a JobListJson writes each summary there in the same way, and the parts read on
// the readers are written there as text too, on their threads: what is left at the end is to
// copy their texts, not to write their summaries.
class JobListSummarizer {
 public:
  using Consumer = std::function<void(const JobSummary&)>;

  explicit JobListSummarizer(ThreadPool* readers = nullptr);
  explicit JobListSummarizer(Consumer consumer, ThreadPool* readers = nullptr);
  explicit JobListSummarizer(JobListJson& answer, ThreadPool* readers = nullptr);
  ~JobListSummarizer();
  JobListSummarizer(JobListSummarizer&&) noexcept;
  JobListSummarizer& operator=(JobListSummarizer&&) noexcept;

  Status write(std::string_view piece);
  Result<std::vector<JobSummary>> finish();

  // What the reader noted about records, in list order, once finish() succeeded.
  const std::vector<JobListNote>& notes() const;

  // For a summarizer without readers: told the offsets in the text of each element of the list
  // it read (not the ones it left out), as it ends.
  using RecordSpan = std::function<void(std::size_t begin, std::size_t end)>;
  void on_record(RecordSpan span);

 private:
  struct Impl;  // the parser and its event handler stay out of this header
  std::unique_ptr<Impl> impl_;
};

// Frees the buffers that long job lists left for the next ones.
void release_job_list_buffers();

}  // namespace vestrel
