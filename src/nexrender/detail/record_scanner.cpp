#include "nexrender/detail/record_scanner.hpp"

#include <boost/json/parse.hpp>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>

#include "core/utf8.hpp"

namespace vestrel::nexrender::detail {

namespace json = boost::json;

namespace {

constexpr int kMaxDepth = 16;  // the parser's limit is 32, counted from the list

// The bytes that stand for themselves inside a string.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// The end of the bytes from `p` on that stand for themselves in a string. Most of a job list
// is such bytes, so they are looked at 16 at a time where the processor allows.
const char* plain_run(const char* p, const char* end) {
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

}  // namespace

bool RecordScanner::record(const char*& at, const char* end) {
  p_ = at;
  end_ = end;
  depth_ = 0;
  if (!object(true)) return false;
  at = p_;
  return true;
}

bool RecordScanner::more() const {
  return p_ < end_;
}

// Skips white space; false when the text ends first.
bool RecordScanner::space() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  return p_ < end_;
}

bool RecordScanner::value(bool wanted) {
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

bool RecordScanner::object(bool wanted) {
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

bool RecordScanner::array(bool wanted) {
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
bool RecordScanner::string(bool decode, std::string_view& text) {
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
bool RecordScanner::escape(bool decode) {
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

bool RecordScanner::unicode_escape(bool decode) {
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
bool RecordScanner::utf8_sequence() {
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

bool RecordScanner::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
    return false;
  p_ += word.size();
  return true;
}

// A number without an exponent; its value goes to the handler as the parser reads it.
bool RecordScanner::number(bool wanted) {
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
  const json::value parsed = json::parse(json::string_view(start, static_cast<std::size_t>(p_ - start)), ec);
  if (ec || !parsed.is_number()) return false;
  return handler_.on_double(parsed.to_number<double>(), {}, ec_);
}

}  // namespace vestrel::nexrender::detail
