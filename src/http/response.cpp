// Response values and their text: header lookup, charset decoding and status lines. No I/O here.
#include "http/client.hpp"

#include <boost/beast/http/status.hpp>

#include <array>
#include <cstdint>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace vestrel::http {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Bytes 0x80 to 0xFF of windows-1251 (0x98 is unassigned and stays a C1 control, as browsers do).
constexpr std::array<std::uint16_t, 128> kWindows1251 = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410,
    0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D,
    0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A,
    0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444,
    0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F};

// Bytes 0x80 to 0x9F of windows-1252; from 0xA0 on it is Latin-1.
constexpr std::array<std::uint16_t, 32> kWindows1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Utf8 is also the answer for a missing or unlisted label, so the two single-byte decoders run
// only when a label names them.
enum class Charset { Utf8, Windows1252, Windows1251 };

// Labels as browsers read them: every Latin-1 label means windows-1252, because servers that
// say ISO-8859-1 nearly always send windows-1252 text (curly quotes, the euro sign).
Charset charset_of(std::string_view label) {
  label = ascii::trim(label);
  // A Content-Type parameter may be quoted, as in charset="utf-8". The size test keeps a lone
  // quote from counting as both the opening and the closing one.
  if (label.size() >= 2 && label.front() == '"' && label.back() == '"')
    label = label.substr(1, label.size() - 2);
  static constexpr std::string_view kLatin[] = {
      "ansi_x3.4-1968", "ascii",        "cp1252",   "cp819",      "csisolatin1",     "ibm819", "iso-8859-1",
      "iso-ir-100",     "iso8859-1",    "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1",     "latin1",
      "us-ascii",       "windows-1252", "x-cp1252"};
  static constexpr std::string_view kCyrillic[] = {"cp1251", "windows-1251", "x-cp1251"};
  for (auto name : kLatin) {
    if (ascii::iequals(label, name)) return Charset::Windows1252;
  }
  for (auto name : kCyrillic) {
    if (ascii::iequals(label, name)) return Charset::Windows1251;
  }
  return Charset::Utf8;
}

// Valid sequences are copied; each maximal invalid subpart becomes one U+FFFD.
std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int need = 0;
    // These bounds apply to the next continuation byte only and go back to 80..BF once it is
    // accepted. The narrower first ranges refuse overlong forms: E0 80 fails because 80 is below
    // A0, so E0 gives one U+FFFD and 80 is then read as a new start and gives another.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // 80 to C1 and F5 to FF cannot start a sequence, so each such byte is replaced alone.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < n) {
      const auto d = static_cast<unsigned char>(bytes[j]);
      if (d < lo || d > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    // Input that ends inside a sequence also lands here. For E2 82 41, got is 1 of 2 and j stops
    // at 41: E2 82 becomes one U+FFFD and the letter A survives.
    if (got < need) {
      out += kReplacement;  // the byte that broke the sequence is read again on its own
    } else {
      out.append(bytes.substr(i, j - i));
    }
    // j is at least i + 1 here, so the loop moves forward even when no continuation byte was
    // accepted.
    i = j;
  }
  return out;
}

std::string decode_single_byte(std::string_view bytes, Charset charset) {
  std::string out;
  // Two bytes per input byte is an estimate, enough for Cyrillic letters; the euro sign takes
  // three in UTF-8, and the string grows if such characters outweigh the ASCII ones.
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else if (charset == Charset::Windows1251) {
      // The table starts at byte 0x80, hence the offset: byte 0xC0 reads entry 64, which is
      // U+0410, and is written as D0 90.
      utf8::append(out, kWindows1251[c - 0x80]);
    } else if (c < 0xA0) {
      utf8::append(out, kWindows1252[c - 0x80]);
    } else {
      // From 0xA0 up the byte value is the code point itself, so 0xE9 becomes U+00E9.
      utf8::append(out, c);
    }
  }
  return out;
}

}  // namespace

// The first field with a matching name wins, whatever its letter case. An absent field and one
// with an empty value look the same to the caller.
std::string_view Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii::iequals(h.name, name)) return h.value;
  }
  return {};
}

// Walks the Content-Type pieces between semicolons and stops at the first charset parameter. In
// "text/html; charset=cp1251" the first piece has no equals sign and is skipped, and the second
// yields cp1251. Blanks and quotes around the value are left for charset_of to strip. Without the
// parameter, charset stays empty and the body is read as UTF-8.
std::string Response::text() const {
  std::string_view charset;
  std::string_view type = header("Content-Type");
  while (!type.empty()) {
    const auto semicolon = type.find(';');
    std::string_view param = ascii::trim(type.substr(0, semicolon));
    type = semicolon == std::string_view::npos ? std::string_view() : type.substr(semicolon + 1);
    const auto equals = param.find('=');
    if (equals != std::string_view::npos && ascii::iequals(ascii::trim(param.substr(0, equals)), "charset")) {
      charset = param.substr(equals + 1);
      break;
    }
  }
  return decode_text(body, charset);
}

// The mark's three bytes are dropped from the result. The test has to come before the label is
// looked at, or a marked UTF-8 body labelled latin1 would be decoded byte by byte.
std::string decode_text(std::string_view bytes, std::string_view charset) {
  // A byte order mark outranks the label, as in browsers.
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
  const Charset c = charset_of(charset);
  if (c == Charset::Utf8) return decode_utf8(bytes);
  return decode_single_byte(bytes, c);
}

std::string status_line(int status) {
  namespace bhttp = boost::beast::http;
  auto code = std::to_string(status);
  // Checked before the cast, since a negative status would turn into a huge unsigned value. Codes
  // outside the range, and those the library has no name for, are returned as the bare number: 404
  // gives "404 Not Found", 999 gives "999".
  if (status < 100 || status > 999) return code;
  const auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) return code;
  return code + " " + std::string(bhttp::obsolete_reason(known));
}

}  // namespace vestrel::http
