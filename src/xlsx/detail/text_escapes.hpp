// File: text_escapes.hpp
// Cell text in a workbook may carry characters XML cannot hold as _xHHHH_ escapes (a UTF-16 code
// unit in hexadecimal; "_x005F_" stands for the underscore itself). They are decoded after XML
// parsing.
#pragma once

#include <string>
#include <string_view>

namespace vestrel::xlsx::detail {

// Whether `text` holds anything that may be an escape (cheap test before decoding).
inline bool may_hold_escapes(std::string_view text) {
  return text.find("_x") != std::string_view::npos;
}

// Decodes in place. Surrogate pairs become one character; an unpaired surrogate is kept as it
// was written, so that nothing is lost.
void decode_escapes(std::string& text);

}  // namespace vestrel::xlsx::detail
