// File: utf8.hpp
// UTF-8 as Unicode defines it: encoding a code point, and reading one well-formed character
// (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vestrel::utf8 {

// Writes the UTF-8 of `c` (at most U+10FFFF) at `out`, which has room for 4 bytes; returns the
// end. Inline, for the workbook reader's loop over every character it decodes.
constexpr char* encode(char* out, char32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Appends the UTF-8 of `c` (at most U+10FFFF).
void append(std::string& out, char32_t c);

// Reads the character that starts at text[i] (i < text.size()) into `c` and returns its length
// in bytes, or returns 0, leaving `c` unspecified, when no well-formed character starts there.
std::size_t decode(std::string_view text, std::size_t i, char32_t& c);

// Whether all of `text` is well-formed UTF-8.
bool valid(std::string_view text);

}  // namespace vestrel::utf8
