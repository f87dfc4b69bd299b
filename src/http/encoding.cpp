/*
 * Turns raw bytes into text that fits one place in a URL. Both public functions run the same byte
 * loop and differ only in the predicate that decides which bytes stay; the rest become a percent
 * sign and two hex digits. The loop does not recognise existing escapes, so encoding a text twice
 * escapes its percent signs again.
 */
#include "http/encoding.hpp"

namespace vestrel::http {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_escaped(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool kept_in_path(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
    case '%':
    case '/':
    case '\\':
      return false;
    default:
      return true;
  }
}

template <class Kept>
std::string encode(std::string_view text, Kept kept) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (kept(byte)) {
      out.push_back(c);
    } else {
      append_escaped(out, byte);
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view value) {
  return encode(value, unreserved);
}

std::string encode_path_segment(std::string_view segment, SegmentChars kept) {
  if (kept == SegmentChars::Path) return encode(segment, kept_in_path);
  // Dots are escaped only when the segment holds nothing else: ".." gives %2E%2E, while "a..b"
  // keeps its dots.
  const bool only_dots = segment.find_first_not_of('.') == std::string_view::npos;
  return encode(segment, [only_dots](unsigned char c) { return unreserved(c) && !(c == '.' && only_dots); });
}

}  // namespace vestrel::http
