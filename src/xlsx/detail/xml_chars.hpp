// File: xml_chars.hpp
// The byte classes the tokenizer scans by (name characters, white space, bytes that pass through
// text, attribute values or CDATA unchanged) and its byte search. Inline: every scanning loop of
// the tokenizer runs through them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

}  // namespace vestrel::xlsx::detail
