#include "nexrender/job_list_summarizer.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/logging.hpp"
#include "core/thread_pool.hpp"
#include "nexrender/detail/job_list_handler.hpp"
#include "nexrender/detail/read_ahead.hpp"
#include "nexrender/detail/record_scanner.hpp"
#include "nexrender/detail/spare_texts.hpp"
#include "nexrender/detail/text_mender.hpp"

namespace vestrel {

namespace json = boost::json;
using nexrender::detail::JobListHandler;
using nexrender::detail::next_record_start;
using nexrender::detail::ReadAhead;
using nexrender::detail::RecordScanner;
using nexrender::detail::SpareTexts;
using nexrender::detail::TextMender;

namespace {

// Where a kept text's parts are read: nowhere but here without threads.
ThreadPool* usable(ThreadPool* readers) {
  return readers != nullptr && readers->threads() > 0 ? readers : nullptr;
}

}  // namespace

// The records are read by RecordScanner where it can, in place in the piece they arrive in, and
// by Boost.JSON's parser where it cannot: a record cut by the end of a piece, or one with
// something the scanner leaves to the parser. Both drive the one handler. The parser is primed
// with text that brings it to where the scanner stands ("[null," after a comma: the null is an
// element the handler ignores), reads the record, and hands back after it; it reads everything
// from the list's end on, and anything the scanner cannot place, and then keeps reading to the end.
// What the parser reads of the text goes through a TextMender, so that it takes any JSON. Where it
// fails inside an object of the list, the rest of that object is passed over (its brackets
// counted), and a fresh parser takes over after it: the record is left out.
struct JobListSummarizer::Impl {
  // Who reads the text now.
  enum class Reader { Scanner, ParserForElement, ParserForScalar, SkipElement, Parser };
  // Where the scanner stands in the text.
  enum class Place { Start, Open, AfterElement, AfterComma };

  // Pieces are read as they come until this much text has been; the rest is kept and read by
  // finish() in parts of kPartSize or more, one on this thread and the others on the readers.
  // Reading a piece as it comes holds up the next one, and the server's sending with it: the first of a
  // connection's pieces are small, as its receive window is.
  static constexpr std::size_t kKeepFrom = std::size_t{16} * 1024;
  static constexpr std::size_t kPartSize = std::size_t{64} * 1024;
  // What the kept text may take before it is copied to grow: pages are only touched as they are
  // written to, so a shorter text costs no more.
  static constexpr std::size_t kKeptRoom = std::size_t{1} << 20;
  // The parser is given the mended text in parts of this size, so that the mended copy stays small.
  static constexpr std::size_t kMendedPart = std::size_t{64} * 1024;

  json::basic_parser<JobListHandler> parser{json::parse_options{}};
  RecordScanner scanner{parser.handler()};
  Reader reader = Reader::Scanner;
  Place place = Place::Start;
  bool parser_fresh = true;  // the parser has seen nothing yet
  std::size_t span_start = 0;
  std::size_t parser_from = 0;  // where the parser took over last
  std::string scalar_text;      // the number or literal being read as an element
  static constexpr std::size_t kScalarRoom = 4096;
  std::size_t written = 0;  // bytes of text so far
  std::size_t posted = 0;   // the kept text up to here has readers ahead posted
  bool keeping = false;     // the pieces go to `kept`, and the readers expect their parts
  std::string kept;
  ThreadPool* readers = nullptr;  // where the kept text's parts are read, if anywhere
  JobListJson* answer = nullptr;  // where the summaries go as text, if they do
  TextMender mender;              // what the parser reads goes through it
  std::string mended;             // its output for one part
  // The text being read, and its offset in the list's text; where kept text starts.
  const char* buffer = nullptr;
  std::size_t buffer_offset = 0;
  std::size_t kept_offset = 0;
  std::size_t element_start = 0;  // the offset of the element the parser reads
  bool element_is_record = false;
  std::vector<JobListNote> notes;
  std::optional<Error> failure;  // the list's, once it has failed
  RecordSpan span;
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
  // Where a scalar element of the list ends: after a string's closing quote, else before what
  // can follow a value.
  struct ScalarEnd {
    bool started = false;
    bool in_string = false;
    bool after_backslash = false;
    bool closed = false;
    const char* find(const char* p, const char* end) {
      for (; p < end; ++p) {
        const char c = *p;
        if (in_string) {
          if (after_backslash) {
            after_backslash = false;
          } else if (c == '\\') {
            after_backslash = true;
          } else if (c == '"') {
            closed = true;
            return p + 1;
          }
        } else if (!started && c == '"') {
          started = true;
          in_string = true;
        } else if (c == ',' || c == ']' || c == '}' || c == '{' || c == '[' || c == '"' || c == ' ' ||
                   c == '\n' || c == '\r' || c == '\t') {
          closed = true;
          return p;
        } else {
          started = true;
        }
      }
      return end;
    }
  } scalar;

  std::size_t offset(const char* p) const { return buffer_offset + static_cast<std::size_t>(p - buffer); }

  // Where the parser failed: at a byte, or in the text it was given from a byte on (Boost.JSON
  // 1.81 does not say where in a text it failed).
  struct Fault {
    std::string reason;
    std::size_t at = 0;
    bool exact = true;
  };

  // The list has failed: this failure stays.
  Status fail(const Fault& fault) {
    failure = Error(fault.exact ? fmt::format("{} at byte {}", fault.reason, fault.at)
                                : fmt::format("{} in the text from byte {}", fault.reason, fault.at));
    reader = Reader::Parser;
    return std::unexpected(*failure);
  }

  // A prime: the start of a valid list, which cannot fail.
  void prime(std::string_view text) {
    json::error_code ec;
    parser.write_some(true, text.data(), text.size(), ec);
  }

  // [p, end) of the text, mended, to the parser. Its failure is the parser's reason and where it
  // is: the end of the document for text after it, where the mended text kept the offsets, else
  // where the parser took over.
  std::optional<Fault> parse(const char* p, const char* end) {
    while (p < end) {
      const auto size = std::min(static_cast<std::size_t>(end - p), kMendedPart);
      mended.clear();
      const std::size_t held = mender.held();  // the output starts that much before p
      const std::size_t out_start = mender.written();
      mender.write({p, size}, mended);
      json::error_code ec;
      const std::size_t used = parser.write_some(true, mended.data(), mended.size(), ec);
      // As json::parse: all of the text is one document, and nothing but white space may follow
      // it. The parser stops at the end of the document; the failure is made its own, so that it stays.
      if (!ec && used < mended.size()) {
        ec = json::error::extra_data;
        parser.fail(ec);
        if (mender.same_length_up_to(out_start + used))
          return Fault{ec.message(), offset(p) - held + used, true};
      }
      if (ec) return Fault{ec.message(), parser_from, false};
      p += size;
    }
    if (mended.capacity() > 4 * kMendedPart) mended = std::string();
    return std::nullopt;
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
    if (!prime.empty()) this->prime(prime);
    mender = TextMender(parser.handler().depth());
    parser_from = at != nullptr ? offset(at) : written;
    const bool element_next = place == Place::Open || place == Place::AfterComma;
    if (element_next && at < end && (*at == '{' || *at == '[')) {
      reader = Reader::ParserForElement;
      element = {};
      element_start = offset(at);
      element_is_record = *at == '{';
    } else if (element_next && at < end &&
               (*at == '"' || *at == '-' || (*at >= '0' && *at <= '9') || *at == 't' || *at == 'f' ||
                *at == 'n')) {
      reader = Reader::ParserForScalar;
      scalar = {};
      scalar_text.clear();
      element_start = offset(at);
    } else {
      reader = Reader::Parser;
    }
  }

  // The parser failed inside the object it read as an element: the object is left out, and a
  // fresh parser takes over after it, as after a record the scanner read.
  void leave_out(std::string reason) {
    JobListNote note{JobListNote::Kind::Unread, std::nullopt, element_start, std::move(reason)};
    if (const auto& uid = parser.handler().record_uid()) note.uid = *uid;
    notes.push_back(std::move(note));
    parser.reset();
    parser_fresh = true;
    parser.handler().rewind(1);
    reader = Reader::SkipElement;
  }

  // The element the parser read has ended.
  void element_read(const char* stop) {
    place = Place::AfterElement;
    reader = parser.handler().in_list() ? Reader::Scanner : Reader::Parser;
    if (span) span(element_start, offset(stop));
    if (!element_is_record) return;
    if (mender.mended()) {
      JobListNote note{JobListNote::Kind::Mended, std::nullopt, element_start, {}};
      if (const auto& uid = parser.handler().record_uid()) note.uid = *uid;
      notes.push_back(std::move(note));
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
          if (!space()) return end;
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
          if (*p == '{') {
            const char* start = p;
            if (span) span_start = offset(start);
            if (scanner.record(p, end)) {
              place = Place::AfterElement;
              if (span) span(span_start, offset(p));
              continue;
            }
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
    if (!keeping && written >= kKeepFrom && reader != Reader::Parser && has_readers()) {
      keeping = true;
      kept = SpareTexts::take();
      kept.reserve(kKeptRoom);
      readers->burst_begins();
    }
    if (failure) return std::unexpected(*failure);
    if (!keeping) {
      buffer = piece.data();
      buffer_offset = written;
      written += piece.size();
      return write(piece.data(), piece.data() + piece.size());
    }
    if (kept.empty()) kept_offset = written;
    written += piece.size();
    if (kept.size() + piece.size() > kept.capacity()) drop_reads_ahead();  // the text moves
    kept.append(piece);
    // Each part of kPartSize is read on the readers while the rest arrives.
    if (kept.size() - posted >= kPartSize) {
      const char* end = kept.data() + kept.size();
      if (const char* start = next_record_start(kept.data() + posted, end)) post(start, nullptr, end);
      posted = kept.size();
    }
    return {};
  }

  // A list given up before its end (a failed or stalled read) still has readers on its text.
  ~Impl() {
    drop_reads_ahead();
    if (keeping) readers->burst_ended();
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

  bool has_readers() const { return readers != nullptr; }

  // The kept text, in order, meeting the readers ahead; what came after the last part posted
  // is shared between this thread and the readers.
  Status read_kept() {
    const char* begin = kept.data();
    const char* end = begin + kept.size();
    post_parts(begin + posted, end);
    keeping = false;
    readers->burst_ended();
    buffer = begin;
    buffer_offset = kept_offset;
    auto read = write(begin, end);
    drop_reads_ahead();  // the text goes once no reader ahead is left reading it
    posted = 0;
    SpareTexts::give(std::exchange(kept, std::string()));
    return read;
  }

  // A reader ahead from `start` (the "{" of what looks like a record) to `next` or `end`.
  void post(const char* start, const char* next, const char* end) {
    aheads.push_back(std::make_shared<ReadAhead>(start, next, end, answer != nullptr));
    readers->post([ahead = aheads.back()] { ahead->run(); });
  }

  // [begin, end) in parts of kPartSize or more, one more than there are readers: this thread
  // reads the first, and each reader ahead starts at the first record boundary past its share.
  void post_parts(const char* begin, const char* end) {
    const auto size = static_cast<std::size_t>(end - begin);
    const std::size_t parts = std::min(readers->threads() + 1, size / kPartSize);
    std::vector<const char*> starts;
    for (std::size_t i = 1; i < parts; ++i) {
      const char* start = next_record_start(begin + size * i / parts, end);
      if (start == nullptr) break;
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
          if (auto fault = parse(p, stop)) {
            if (!element_is_record) return fail(*fault);
            leave_out(std::move(fault->reason));
            if (element.closed) {
              place = Place::AfterElement;
              reader = Reader::Scanner;
            }
          } else if (element.closed) {
            element_read(stop);
          }
          p = stop;
          if (p == end) return {};
          break;
        }
        case Reader::SkipElement:
          p = element.find(p, end);
          if (element.closed) {
            place = Place::AfterElement;
            reader = Reader::Scanner;
          }
          if (p == end) return {};
          break;
        case Reader::ParserForScalar: {
          const char* stop = scalar.find(p, end);
          if (auto fault = parse(p, stop)) return fail(*fault);
          // A number or literal is checked whole where it ends: the parser would take it as
          // complete only at the text after it, which a reader of the list may never give it.
          if (!scalar.in_string) {
            scalar_text.append(p, std::min(stop, p + static_cast<std::ptrdiff_t>(kScalarRoom)));
            if (scalar_text.size() > kScalarRoom) return fail({"number too long", element_start, true});
          }
          p = stop;
          if (scalar.closed && !scalar.in_string) {
            json::error_code ec;
            (void)json::parse(scalar_text, ec);
            scalar_text.clear();
            if (ec) return fail({ec.message(), element_start, false});
          }
          if (scalar.closed) {
            place = Place::AfterElement;
            reader = Reader::Scanner;
            if (span) span(element_start, offset(stop));
          }
          if (p == end) return {};
          break;
        }
        case Reader::Parser:
          if (auto fault = parse(p, end)) return fail(*fault);
          return {};
      }
    }
  }
};

JobListSummarizer::JobListSummarizer(ThreadPool* readers) : impl_(std::make_unique<Impl>()) {
  impl_->readers = usable(readers);
}
JobListSummarizer::JobListSummarizer(Consumer consumer, ThreadPool* readers) : JobListSummarizer(readers) {
  impl_->parser.handler().consumer = std::move(consumer);
}
JobListSummarizer::JobListSummarizer(JobListJson& answer, ThreadPool* readers) : JobListSummarizer(readers) {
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
  if (impl_->failure) return std::unexpected(*impl_->failure);
  if (impl_->keeping) {
    if (auto read = impl_->read_kept(); !read) return std::unexpected(std::move(read.error()));
  }
  // The parser always reads the end of the text, so that a list cut short fails as it says.
  if (impl_->reader == Impl::Reader::SkipElement) {
    return std::unexpected(
        impl_->fail({json::error_code(json::error::incomplete).message(), impl_->written}).error());
  }
  if (impl_->reader == Impl::Reader::Scanner) impl_->hand_over(nullptr, nullptr);
  json::error_code ec;
  impl_->parser.write_some(false, nullptr, 0, ec);
  if (ec) return std::unexpected(impl_->fail({ec.message(), impl_->written}).error());
  if (!impl_->parser.handler().root_is_array) {
    return std::unexpected(Error("the job list is not a JSON array"));
  }
  return std::move(impl_->parser.handler().summaries);
}

const std::vector<JobListNote>& JobListSummarizer::notes() const {
  return impl_->notes;
}

void JobListSummarizer::on_record(RecordSpan span) {
  impl_->span = std::move(span);
}

void release_job_list_buffers() {
  SpareTexts::release();
}

std::string describe(const JobListNote& note) {
  if (note.kind == JobListNote::Kind::Mended) {
    constexpr std::string_view kMended =
        "holds text that is not UTF-8 or a lone surrogate escape: it is read with U+FFFD in its place";
    if (note.uid) return fmt::format("Job {} of the render server's job list {}", *note.uid, kMended);
    return fmt::format("The record at byte {} of the render server's job list {}", note.offset, kMended);
  }
  if (note.uid) {
    return fmt::format("Left out job {} of the render server's job list: {} (its record starts at byte {})",
                       *note.uid, note.reason, note.offset);
  }
  return fmt::format("Left out the record at byte {} of the render server's job list: {}", note.offset,
                     note.reason);
}

void warn_about(const std::vector<JobListNote>& notes, std::string_view consequence) {
  if (notes.empty()) return;
  // The lines of the last listings that had any, so that a record that stays on the server is
  // reported once, not at every listing; a bounded set, emptied when it is full.
  static std::mutex mutex;
  static std::set<std::string, std::less<>> logged;
  constexpr std::size_t kRemembered = 1024;
  for (const auto& note : notes) {
    std::string line = describe(note);
    if (!consequence.empty() && note.kind == JobListNote::Kind::Unread) line.append("; ").append(consequence);
    {
      const std::lock_guard lock(mutex);
      if (logged.size() >= kRemembered) logged.clear();
      if (!logged.insert(line).second) continue;
    }
    log::warn("vestrel::nexrender", "{}", line);
  }
}

Result<JobListRecords> read_job_list(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  JobListSummarizer summarizer([](const JobSummary&) {});
  summarizer.on_record([&spans](std::size_t begin, std::size_t end) { spans.emplace_back(begin, end); });
  if (auto written = summarizer.write(text); !written) return std::unexpected(std::move(written.error()));
  if (auto finished = summarizer.finish(); !finished) return std::unexpected(std::move(finished.error()));
  JobListRecords read;
  read.notes = summarizer.notes();
  read.records.reserve(spans.size());
  // Thousands of small objects and strings: from one arena, sized by the text, that the values
  // share and free at once.
  const auto arena = json::make_shared_resource<json::monotonic_resource>(text.size());
  for (const auto& [begin, end] : spans) {
    const std::string_view record = text.substr(begin, end - begin);
    json::error_code ec;
    json::value value = json::parse(record, ec, arena);
    if (ec) {
      std::string mended;
      TextMender mender(1);  // as inside the list, so that it cuts where the summarizer's cuts
      mender.write(record, mended);
      value = json::parse(mended, ec, arena);
    }
    // The summarizer read the record, so the parser takes it mended: what it refused is left out.
    if (ec) {
      read.notes.push_back({JobListNote::Kind::Unread, std::nullopt, begin, ec.message()});
      continue;
    }
    read.records.push_back(std::move(value));
  }
  return read;
}

Result<std::vector<JobSummary>> summarize_job_list(std::string_view text) {
  JobListSummarizer summarizer;
  if (auto written = summarizer.write(text); !written) return std::unexpected(std::move(written.error()));
  return summarizer.finish();
}

}  // namespace vestrel
