#include "nexrender/job_list_summarizer.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/thread_pool.hpp"
#include "nexrender/detail/job_list_handler.hpp"
#include "nexrender/detail/read_ahead.hpp"
#include "nexrender/detail/record_scanner.hpp"
#include "nexrender/detail/spare_texts.hpp"

namespace vestrel {

namespace json = boost::json;
using nexrender::detail::JobListHandler;
using nexrender::detail::next_record_start;
using nexrender::detail::ReadAhead;
using nexrender::detail::RecordScanner;
using nexrender::detail::SpareTexts;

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
struct JobListSummarizer::Impl {
  // Who reads the text now.
  enum class Reader { Scanner, ParserForElement, Parser };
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

  json::basic_parser<JobListHandler> parser{json::parse_options{}};
  RecordScanner scanner{parser.handler()};
  Reader reader = Reader::Scanner;
  Place place = Place::Start;
  bool parser_fresh = true;  // the parser has seen nothing yet
  std::size_t written = 0;   // bytes of text so far
  std::size_t posted = 0;    // the kept text up to here has readers ahead posted
  bool keeping = false;      // the pieces go to `kept`, and the readers expect their parts
  std::string kept;
  ThreadPool* readers = nullptr;  // where the kept text's parts are read, if anywhere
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
    if (!keeping && written >= kKeepFrom && reader != Reader::Parser && has_readers()) {
      keeping = true;
      kept = SpareTexts::take();
      kept.reserve(kKeptRoom);
      readers->burst_begins();
    }
    written += piece.size();
    if (!keeping) return write(piece.data(), piece.data() + piece.size());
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

}  // namespace vestrel
