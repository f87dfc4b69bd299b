// The tokenizer's pull loop: refilling the buffer, the byte order mark, handing each piece of
// markup or text to its reader, the end of the input, and positions for messages.
#include "xlsx/detail/xml_tokenizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "xlsx/detail/xml_chars.hpp"

namespace vestrel::xlsx::detail {

namespace {

// Characters (not continuation bytes) in [p, end), sixteen or eight bytes at a time. Every byte
// the tokenizer reads passes through here once, to keep the position for messages.
std::uint64_t count_characters(const char* p, const char* end) {
  std::uint64_t n = 0;
#if defined(__SSE2__)
  // A continuation byte (0x80 to 0xBF) is, as a signed byte, below 0xC0 (-64); the comparison
  // gives -1 for each, subtracted into per-byte counters that are summed before they overflow.
  const __m128i limit = _mm_set1_epi8(static_cast<char>(0xC0));
  std::uint64_t continuation = 0;
  while (end - p >= 16) {
    __m128i counts = _mm_setzero_si128();
    for (int blocks = 0; end - p >= 16 && blocks < 255; p += 16, ++blocks) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(bytes, limit));
      n += 16;
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    continuation += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                    static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  n -= continuation;
#endif
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // One bit per continuation byte (10xxxxxx), moved to the bottom of its byte and summed.
    const std::uint64_t continuation = (w & ~(w << 1) & 0x8080808080808080ULL) >> 7;
    n += 8 - ((continuation * 0x0101010101010101ULL) >> 56);
  }
  for (; p < end; ++p) n += (static_cast<unsigned char>(*p) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Moves a position over [p, end). Line breaks are LF, CR LF and a lone CR, as XML has them.
void advance(std::uint64_t& line, std::uint64_t& column, bool& after_cr, const char* p, const char* end) {
  if (p == end) return;
  const char* line_start = nullptr;
  for (const char* s = p; (s = static_cast<const char*>(std::memchr(s, '\r', end - s))) != nullptr; ++s) {
    ++line;
    line_start = s + 1;
  }
  for (const char* s = p; (s = static_cast<const char*>(std::memchr(s, '\n', end - s))) != nullptr; ++s) {
    const bool crlf = s > p ? s[-1] == '\r' : after_cr;
    if (!crlf) ++line;
    if (line_start == nullptr || s + 1 > line_start) line_start = s + 1;
  }
  if (line_start != nullptr) {
    column = count_characters(line_start, end);
  } else {
    column += count_characters(p, end);
  }
  after_cr = end[-1] == '\r';
}

}  // namespace

Result<std::size_t> MemorySource::read(char* out, std::size_t size) {
  const std::size_t n = std::min(size, bytes_.size());
  std::memcpy(out, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

XmlTokenizer::XmlTokenizer(ByteSource& source, std::size_t buffer_size)
    : source_(source),
      capacity_(std::max<std::size_t>(buffer_size, 1)),
      reread_positions_(source.reopenable()) {}

bool XmlTokenizer::fill() {
  // The scans of xml_chars.hpp read up to kScanPadding bytes past the buffer's end.
  if (!buffer_) buffer_ = std::make_unique<char[]>(capacity_ + kScanPadding);
  if (eof_) return true;
  char* buffer = buffer_.get();
  if (pos_ > 0) {
    if (!reread_positions_) advance(line_, column_, after_cr_, buffer, buffer + pos_);
    base_ += pos_;
    std::memmove(buffer, buffer + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // A token that fills half the buffer doubles it, so that rereading a long token from its
  // start costs linear time overall.
  if (end_ * 2 > capacity_) {
    auto bigger = std::make_unique<char[]>(capacity_ * 2 + kScanPadding);
    std::memcpy(bigger.get(), buffer, end_);
    buffer_ = std::move(bigger);
    capacity_ *= 2;
    buffer = buffer_.get();
  }
  while (end_ < capacity_) {
    auto n = source_.read(buffer + end_, capacity_ - end_);
    if (!n) {
      source_error_ = std::move(n.error());
      done_ = true;
      last_ = Token::Error;
      return false;
    }
    if (*n == 0) {
      eof_ = true;
      break;
    }
    end_ += *n;
  }
  return true;
}

XmlPosition XmlTokenizer::position_at(std::uint64_t offset) const {
  std::uint64_t line = line_, column = column_;
  bool after_cr = after_cr_;
  if (reread_positions_ && base_ > content_start_) {
    // What was discarded is counted over from the start of the input, up to the offset (which
    // is never before the buffer, as in the other case).
    offset = std::clamp<std::uint64_t>(offset, base_, base_ + end_);
    if (auto again = source_.reopen()) {
      constexpr std::size_t kChunk = std::size_t{64} * 1024;
      const auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
      std::uint64_t at = 0;  // the offset of chunk[0]
      while (at < offset) {
        auto n =
            again->read(chunk.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, offset - at)));
        if (!n || *n == 0) break;
        // The byte order mark is no character.
        const std::size_t skip =
            at < content_start_ ? static_cast<std::size_t>(std::min<std::uint64_t>(content_start_ - at, *n))
                                : 0;
        advance(line, column, after_cr, chunk.get() + skip, chunk.get() + *n);
        at += *n;
      }
    }
    return {line, column + 1};
  }
  if (offset > base_ && buffer_) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(offset - base_, end_));
    advance(line, column, after_cr, buffer_.get(), buffer_.get() + n);
  }
  return {line, column + 1};
}

bool XmlTokenizer::fail_at(std::string message, std::uint64_t offset) {
  error_message_ = std::move(message);
  error_position_ = position_at(offset);
  done_ = true;
  last_ = Token::Error;
  return false;
}

bool XmlTokenizer::fail(std::string message, const char* at) {
  return fail_at(std::move(message), offset_of(at));
}

XmlTokenizer::Token XmlTokenizer::next(bool want_text) {
  if (done_) return last_;
  if (pending_end_) {
    pending_end_ = false;
    return Token::EndElement;
  }
  if (!started_) {
    started_ = true;
    // Enough bytes to tell a byte order mark, however small the reads.
    do {
      if (!fill()) return Token::Error;
    } while (end_ < 3 && !eof_);
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.get());
    if (end_ >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
      // The byte order mark is no character of the text: drop it before positions count.
      std::memmove(buffer_.get(), buffer_.get() + 3, end_ - 3);
      end_ -= 3;
      base_ = 3;
    } else if (end_ >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
      fail("the part is UTF-16 text, and only UTF-8 is read", buffer_.get());
      return Token::Error;
    }
    content_start_ = base_;
  }
  while (true) {
    if (pos_ == end_) {
      if (!fill()) return Token::Error;
      if (pos_ == end_) return finish();
    }
    const Step step = buffer_[pos_] == '<' ? markup(want_text) : text(want_text);
    switch (step) {
      case Step::Token:
        return kind_;
      case Step::Skip:
        break;
      case Step::NeedMore:
        if (eof_) {
          fail("unclosed token", buffer_.get() + pos_);
          return Token::Error;
        }
        if (!fill()) return Token::Error;
        break;
      case Step::Fail:
        return Token::Error;
    }
  }
}

XmlTokenizer::Token XmlTokenizer::finish() {
  const std::uint64_t at = base_ + end_;
  if (!seen_root_) {
    fail_at("no element found", at);
    return Token::Error;
  }
  if (!open_.empty()) {
    fail_at(fmt::format("unclosed element '{}'", open_.top()), at);
    return Token::Error;
  }
  token_end_ = at;
  done_ = true;
  last_ = Token::End;
  return Token::End;
}

XmlTokenizer::Step XmlTokenizer::markup(bool want_text) {
  if (end_ - pos_ < 2) return Step::NeedMore;
  switch (buffer_[pos_ + 1]) {
    case '/':
      return end_tag();
    case '?':
      return processing_instruction();
    case '!':
      return declaration(want_text);
    default:
      return start_tag();
  }
}

}  // namespace vestrel::xlsx::detail
