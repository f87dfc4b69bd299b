// File: json_text.hpp
// JSON string literals for the texts Vestrel writes by hand (the job list answer, the preview's
// tables): escaped as Boost.JSON's serializer escapes them, so both read the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vestrel {

// Appends `text` as a JSON string literal: the quote, the backslash and the control characters
// escaped (the short escapes where JSON has one, else \u00XX); everything else, UTF-8 included,
// as it is.
void append_json_string(std::string& out, std::string_view text);

// Writes the escape of a byte that JSON escapes (a control character, the quote, the backslash)
// at `out`, which has room for 6 bytes; returns the end.
char* write_json_escape(char* out, unsigned char c);

// The most a literal of `size` bytes of text can take: every byte as \u00XX, and the quotes.
constexpr std::size_t json_string_room(std::size_t size) {
  return 6 * size + 2;
}

// Writes what append_json_string appends at `out`, which has room for
// json_string_room(text.size()) bytes; returns the end of the literal.
char* write_json_string(char* out, std::string_view text);

}  // namespace vestrel
