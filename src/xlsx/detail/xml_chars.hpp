// File: xml_chars.hpp
// The byte classes the tokenizer scans by (name characters, white space, bytes that pass through
// text, attribute values or CDATA unchanged), its byte search, and the scan that crosses
// character data sixteen bytes at a time. Inline: every scanning loop of the tokenizer runs
// through them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vestrel::xlsx::detail {

enum CharClass : std::uint8_t {
  kNameStart = 1,
  kName = 2,
  kSpace = 4,
  kTextPlain = 8,        // passes through character data unchanged
  kAttributePlain = 16,  // passes through an attribute value unchanged
  kCdataPlain = 32,      // passes through a CDATA section unchanged
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t v = 0;
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // Names are only ever compared with ASCII names here, so any byte of a multi-byte character
    // may be part of one.
    if (letter || c == '_' || c == ':' || c >= 0x80) v |= kNameStart | kName;
    if ((c >= '0' && c <= '9') || c == '.' || c == '-') v |= kName;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') v |= kSpace;
    if (c >= 0x20 && c < 0x7F) {
      if (c != '&' && c != '<') v |= kTextPlain | kAttributePlain;
      v |= kCdataPlain;
    }
    if (c == 0x7F) v |= kTextPlain | kAttributePlain | kCdataPlain;
    if (c == '\t' || c == '\n') v |= kTextPlain | kCdataPlain;
    t[static_cast<std::size_t>(c)] = v;
  }
  return t;
}
inline constexpr auto kClasses = make_classes();

inline bool has(char c, CharClass k) {
  return (kClasses[static_cast<unsigned char>(c)] & k) != 0;
}

// The first `c` in [p, end), or nullptr. Attribute values and cell texts are short: a loop
// beats the library call for them, which then takes over for long runs.
inline const char* find_byte(const char* p, const char* end, char c) {
  const char* quick = end - p > 16 ? p + 16 : end;
  for (; p < quick; ++p) {
    if (*p == c) return p;
  }
  return p == end ? nullptr : static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(end - p)));
}

// Readable bytes the tokenizer's buffer holds past its end, so that a scan may load sixteen bytes
// wherever it stands in the buffer; what lies past the end is masked off.
inline constexpr std::size_t kScanPadding = 16;

// The scan below reads [p, end) and up to kScanPadding - 1 bytes past `end`. It finds the first
// byte that ends a run of plain text with one test per sixteen bytes, where a loop of byte tests
// and the table lookups of decoding cost a few cycles a byte. (Names and attribute values, of
// one to three bytes in a sheet, are faster read a byte at a time: measured on a 10,000-row
// sheet, the same scan for them made the tokenizer 15% slower.)
#if defined(__SSE2__)
namespace simd {

inline __m128i load(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i bytes_of(char c) {
  return _mm_set1_epi8(c);
}
// One bit per byte of the first `left` bytes, and the bit just past them when that is within 16.
inline unsigned bits(__m128i set, std::ptrdiff_t left) {
  auto mask = static_cast<unsigned>(_mm_movemask_epi8(set));
  if (left < 16) mask = (mask & ((1u << left) - 1)) | (1u << left);
  return mask;
}

}  // namespace simd
#endif

// The first byte of [p, end) that character data cannot pass on as it is ('<', '&', a control
// character other than tab and line feed, or a byte of a multi-byte character), or end.
inline const char* scan_text(const char* p, const char* end) {
#if defined(__SSE2__)
  while (true) {
    const __m128i v = simd::load(p);
    const __m128i kept =
        _mm_or_si128(_mm_cmpeq_epi8(v, simd::bytes_of('\t')), _mm_cmpeq_epi8(v, simd::bytes_of('\n')));
    __m128i stop = _mm_andnot_si128(kept, _mm_cmplt_epi8(v, simd::bytes_of(0x20)));  // and 0x80 and above
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, simd::bytes_of('<')));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, simd::bytes_of('&')));
    if (const unsigned mask = simd::bits(stop, end - p); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#else
  for (; p < end && has(*p, kTextPlain); ++p) {
  }
  return p;
#endif
}

// The first byte of [p, end) from which character data is not plain text and whole two-byte
// characters (U+0080 to U+07FF, every one of which XML allows), or a little before it: checked
// sixteen bytes at a time, and only where sixteen bytes are left. The Cyrillic text of a
// schedule's shared strings is mostly such characters between ASCII blanks and punctuation.
inline const char* scan_text_and_pairs(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = simd::load(p);
    const __m128i kept =
        _mm_or_si128(_mm_cmpeq_epi8(v, simd::bytes_of('\t')), _mm_cmpeq_epi8(v, simd::bytes_of('\n')));
    // ASCII that needs a look: a control other than tab and line feed, '<' or '&'.
    const __m128i control = _mm_andnot_si128(
        kept, _mm_and_si128(_mm_cmplt_epi8(v, simd::bytes_of(0x20)), _mm_cmpgt_epi8(v, simd::bytes_of(-1))));
    __m128i stop = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, simd::bytes_of('<')),
                                                      _mm_cmpeq_epi8(v, simd::bytes_of('&'))));
    // Continuation bytes (0x80 to 0xBF) are below -64 as signed bytes; the leads of two-byte
    // characters (0xC2 to 0xDF) from -62 to -33; any other byte from 0x80 up is a lead of a
    // longer character or no UTF-8 at all.
    const __m128i continuation = _mm_cmplt_epi8(v, simd::bytes_of(-64));
    const __m128i lead =
        _mm_and_si128(_mm_cmpgt_epi8(v, simd::bytes_of(-63)), _mm_cmplt_epi8(v, simd::bytes_of(-32)));
    const __m128i high = _mm_cmplt_epi8(v, _mm_setzero_si128());
    stop = _mm_or_si128(stop, _mm_andnot_si128(_mm_or_si128(continuation, lead), high));
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
    const auto leads = static_cast<unsigned>(_mm_movemask_epi8(lead));
    const auto continuations = static_cast<unsigned>(_mm_movemask_epi8(continuation));
    // Every lead followed by one continuation, every continuation after a lead; a lead in the
    // last byte is left for the next block.
    const unsigned last_lead = leads & 0x8000u;
    if (stops != 0 || ((leads ^ last_lead) << 1) != continuations) return p;
    p += last_lead != 0 ? 15 : 16;
  }
#endif
  return p;
}

}  // namespace vestrel::xlsx::detail
