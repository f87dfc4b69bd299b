/*
 * Escapes text for URLs byte by byte, under two rules for what may stay as it is. percent_encode
 * keeps only the unreserved characters and serves the values in build_query; encode_path_segment
 * keeps visible ASCII apart from a list of exceptions.
 */
#include "synology/encoding.hpp"

namespace vestrel::synology {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_escaped(std::string& out, unsigned char byte) {
  out.push_back('%');
  // The high four bits come first, so a slash, 0x2F, becomes "%2F".
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool kept_in_segment(unsigned char c) {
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

}  // namespace

std::string percent_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // Multi-byte characters are escaped one byte at a time: a UTF-8 "é" goes out as "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      out.push_back(c);
    } else {
      append_escaped(out, byte);
    }
  }
  return out;
}

std::string build_query(const Params& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    // Testing the output is enough to find the first pair, because each pair writes at least its
    // '='.
    if (!out.empty()) out.push_back('&');
    out.append(key);
    out.push_back('=');
    out.append(percent_encode(value));
  }
  return out;
}

std::string encode_path_segment(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (kept_in_segment(byte)) {
      out.push_back(c);
    } else {
      append_escaped(out, byte);
    }
  }
  return out;
}

}  // namespace vestrel::synology
