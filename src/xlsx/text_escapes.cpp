/*
 * Replaces each "_x", four hex digits, "_" escape in a string with the UTF-8 character it stands
 * for, joining two neighbouring surrogate escapes into one character and copying everything else
 * through unchanged.
 */
#include "xlsx/detail/text_escapes.hpp"

#include <optional>

#include "core/utf8.hpp"

namespace vestrel::xlsx::detail {

namespace {

// The code unit of an escape at text[at] ("_x" four hex digits "_"), or nothing.
std::optional<unsigned> escape_at(std::string_view text, std::size_t at) {
  // The length test comes first, so decode_escapes may probe for a second escape at i + 7 even
  // when that is the end of the text.
  if (at + 7 > text.size() || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_')
    return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

void decode_escapes(std::string& text) {
  if (!may_hold_escapes(text)) return;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto unit = escape_at(text, i);
    if (!unit) {
      out.push_back(text[i++]);
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const auto low = escape_at(text, i + 7);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        // "_xD83D__xDE00_" gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        utf8::append(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
        i += 14;
        continue;
      }
    }
    if (*unit >= 0xD800 && *unit <= 0xDFFF) {
      out.append(text, i, 7);  // unpaired: keep as written
    } else {
      utf8::append(out, *unit);
    }
    // Output is not scanned again: "_x005F_x0041_" becomes the literal text "_x0041_", not "A".
    i += 7;
  }
  text = std::move(out);
}

}  // namespace vestrel::xlsx::detail
