// File: ascii.hpp
// ASCII text rules that the protocols and formats Vestrel reads share: case folding of the
// letters A to Z only (header names, URL schemes and hosts, switch words, number format codes)
// and trimming of blanks. Bytes from 0x80 up are never changed, so UTF-8 passes through whole.
#pragma once

#include <string>
#include <string_view>

namespace vestrel::ascii {

// The blanks of HTTP's optional white space, and what trim() takes off by default.
inline constexpr std::string_view kBlanks = " \t";

constexpr char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A to Z lowered.
std::string lower(std::string_view text);
// `text` with a to z raised.
std::string upper(std::string_view text);

// Whether `a` and `b` are equal once A to Z are lowered in both.
bool iequals(std::string_view a, std::string_view b);

// Whether `text` starts with `prefix`, A to Z lowered in both.
bool istarts_with(std::string_view text, std::string_view prefix);

// `text` without the characters of `blanks` at either end.
std::string_view trim(std::string_view text, std::string_view blanks = kBlanks);

}  // namespace vestrel::ascii
