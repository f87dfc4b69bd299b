#include "core/json_text.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vestrel {

namespace {

#if defined(__SSE2__)
// One bit per byte of `v` that needs an escape: the quote, the backslash, the controls.
int escape_mask(__m128i v) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Below 0x20 as unsigned bytes: below 0x20 as signed ones and not negative.
  const __m128i control = _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()), _mm_cmplt_epi8(v, space));
  return _mm_movemask_epi8(
      _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
}

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

std::uint32_t load4(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
#endif

bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// The first byte at or after `i` that needs an escape, or text.size(). The preview writes every
// cell of a workbook through here, almost no byte needs one, and most cells are shorter than
// sixteen bytes. So sixteen bytes are tested at a time, a tail by one more block that ends at the
// text's end (its first bytes were tested already and are plain), and a text of 4 to 15 bytes by
// the two words that cover it from both ends; nothing is read outside the text.
std::size_t next_escape(std::string_view text, std::size_t i) {
  const char* p = text.data() + i;
  const std::size_t n = text.size() - i;
#if defined(__SSE2__)
  if (n >= 16) {
    std::size_t at = 0;
    for (; n - at >= 16; at += 16) {
      const int mask = escape_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)));
      if (mask != 0) return i + at + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    if (at == n) return text.size();
    const int mask = escape_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
    return mask == 0 ? text.size() : i + n - 16 + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  // Two words that cover the text from both ends, the first in the low lanes: a byte of their
  // overlap that needs an escape shows in the first.
  int mask = 0;
  int width = 0;  // bytes in a word
  if (n >= 8) {
    width = 8;
    mask = escape_mask(
        _mm_set_epi64x(static_cast<long long>(load8(p + n - 8)), static_cast<long long>(load8(p))));
  } else if (n >= 4) {
    width = 4;
    mask = escape_mask(_mm_set_epi32(0, 0, static_cast<int>(load4(p + n - 4)), static_cast<int>(load4(p)))) &
           0xff;
  } else {
    for (std::size_t at = 0; at < n; ++at) {
      if (needs_escape(static_cast<unsigned char>(p[at]))) return i + at;
    }
    return text.size();
  }
  if (mask == 0) return text.size();
  const int first = mask & ((1 << width) - 1);
  if (first != 0) return i + static_cast<std::size_t>(__builtin_ctz(first));
  return i + n - static_cast<std::size_t>(width) + static_cast<std::size_t>(__builtin_ctz(mask >> width));
#else
  for (std::size_t at = 0; at < n; ++at) {
    if (needs_escape(static_cast<unsigned char>(p[at]))) return i + at;
  }
  return text.size();
#endif
}

}  // namespace

char* write_json_escape(char* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '\\';
  switch (c) {
    case '"':
      *out++ = '"';
      break;
    case '\\':
      *out++ = '\\';
      break;
    case '\b':
      *out++ = 'b';
      break;
    case '\f':
      *out++ = 'f';
      break;
    case '\n':
      *out++ = 'n';
      break;
    case '\r':
      *out++ = 'r';
      break;
    case '\t':
      *out++ = 't';
      break;
    default:
      *out++ = 'u';
      *out++ = '0';
      *out++ = '0';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xf];
  }
  return out;
}

namespace {

// The literal of a text whose first byte to escape is at `i`.
char* write_escaped(char* out, std::string_view text, std::size_t i) {
  *out++ = '"';
  std::size_t plain = 0;  // start of the run of bytes that need no escape
  for (; i < text.size(); i = next_escape(text, i + 1)) {
    std::memcpy(out, text.data() + plain, i - plain);
    out = write_json_escape(out + (i - plain), static_cast<unsigned char>(text[i]));
    plain = i + 1;
  }
  std::memcpy(out, text.data() + plain, text.size() - plain);
  out += text.size() - plain;
  *out++ = '"';
  return out;
}

}  // namespace

char* write_json_string(char* out, std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  char* to = out + 1;
  *out = '"';
#if defined(__SSE2__)
  // The test of next_escape, with each block stored as it is tested; a text that needs an escape
  // starts over on the slow path.
  if (n >= 16) {
    std::size_t at = 0;
    for (; n - at >= 16; at += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      if (escape_mask(v) != 0) return write_escaped(out, text, next_escape(text, at));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), v);
    }
    if (at < n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
      if (escape_mask(v) != 0) return write_escaped(out, text, next_escape(text, at));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), v);
    }
  } else if (n >= 8) {
    const std::uint64_t first = load8(p), last = load8(p + n - 8);
    if (escape_mask(_mm_set_epi64x(static_cast<long long>(last), static_cast<long long>(first))) != 0) {
      return write_escaped(out, text, next_escape(text, 0));
    }
    std::memcpy(to, &first, 8);
    std::memcpy(to + n - 8, &last, 8);
  } else if (n >= 4) {
    const std::uint32_t first = load4(p), last = load4(p + n - 4);
    if ((escape_mask(_mm_set_epi32(0, 0, static_cast<int>(last), static_cast<int>(first))) & 0xff) != 0) {
      return write_escaped(out, text, next_escape(text, 0));
    }
    std::memcpy(to, &first, 4);
    std::memcpy(to + n - 4, &last, 4);
  } else {
    for (std::size_t at = 0; at < n; ++at) {
      if (needs_escape(static_cast<unsigned char>(p[at]))) return write_escaped(out, text, at);
      to[at] = p[at];
    }
  }
#else
  const std::size_t i = next_escape(text, 0);
  if (i < n) return write_escaped(out, text, i);
  if (n > 0) std::memcpy(to, p, n);
#endif
  to[n] = '"';
  return to + n + 1;
}

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  const std::size_t i = next_escape(text, 0);
  if (i == text.size()) {
    // Nearly every text: the quotes and the text in one append and a copy, rather than three
    // appends.
    out.append(text.size() + 2, '"');
    if (!text.empty()) std::memcpy(out.data() + at + 1, text.data(), text.size());
    return;
  }
  out.resize_and_overwrite(at + json_string_room(text.size()), [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write_escaped(data + at, text, i) - data);
  });
}

}  // namespace vestrel
