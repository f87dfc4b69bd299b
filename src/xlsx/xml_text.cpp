// The tokenizer's character data and attribute values: UTF-8 and the characters XML allows,
// line breaks and attribute white space normalised, and the predefined entity and numeric
// character references decoded.
#include "xlsx/detail/xml_tokenizer.hpp"

#include <algorithm>
#include <cstring>

#include "core/utf8.hpp"
#include "xlsx/detail/xml_chars.hpp"

namespace vestrel::xlsx::detail {

namespace {

// A reference longer than this, from '&' to ';', is refused: the longest useful one is
// "&#x10FFFF;", and the bound keeps what must be held back at a buffer's end small.
constexpr std::size_t kMaxReference = 32;

// Characters XML allows.
bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The length of the well-formed UTF-8 sequence of an allowed character at `s` (a byte >= 0x80),
// or 0. Not utf8::decode: this one also applies XML's character rule, and runs inline in the loop
// over every byte of a sheet.
std::size_t utf8_sequence(const char* s, const char* end) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n;
  std::uint32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    c = b0 & 0x07;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - s) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))) return 0;
  return is_xml_char(c) ? n : 0;
}

}  // namespace

XmlTokenizer::Step XmlTokenizer::text(bool want_text) {
  const char* p = buffer_.get() + pos_;
  const char* e = buffer_.get() + end_;
  if (!open_.empty()) {
    // Nearly all of a sheet's values are plain ASCII up to the next markup: nothing to decode.
    const char* special = scan_text(p, e);
    if (special != e && *special == '<') {
      pos_ = static_cast<std::size_t>(special - buffer_.get());
      if (!want_text) return Step::Skip;
      text_ = std::string_view(p, static_cast<std::size_t>(special - p));
      token_end_ = offset_of(special);
      kind_ = Token::Text;
      return Step::Token;
    }
  }
  const char* lt = find_byte(p, e, '<');
  const char* stop = lt != nullptr ? lt : e;
  if (open_.empty()) {
    // Outside the document element only white space may stand between the markup.
    for (const char* s = p; s < stop; ++s) {
      if (!has(*s, kSpace)) {
        fail(seen_root_ ? "junk after document element" : "text before the document element", s);
        return Step::Fail;
      }
    }
    pos_ = static_cast<std::size_t>(stop - buffer_.get());
    return Step::Skip;
  }
  if (lt == nullptr && !eof_) {
    // The text goes on past the buffer: hand over what is certainly whole, keeping back a
    // reference, a line break or a character that the buffer's end may cut.
    const char* from = e - p > static_cast<std::ptrdiff_t>(kMaxReference) ? e - kMaxReference : p;
    if (const auto* amp =
            static_cast<const char*>(std::memchr(from, '&', static_cast<std::size_t>(e - from)))) {
      const char* last = amp;
      while ((
          amp = static_cast<const char*>(std::memchr(last + 1, '&', static_cast<std::size_t>(e - last - 1)))))
        last = amp;
      if (std::memchr(last, ';', static_cast<std::size_t>(e - last)) == nullptr) stop = last;
    }
    if (stop > p && stop[-1] == '\r') --stop;
    for (std::ptrdiff_t i = 1; i <= 3 && stop - i >= p; ++i) {
      const auto b = static_cast<unsigned char>(stop[-i]);
      if ((b & 0xC0) == 0x80) continue;
      const std::ptrdiff_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (length > i) stop -= i;
      break;
    }
    if (stop == p) return Step::NeedMore;
  }
  pos_ = static_cast<std::size_t>(stop - buffer_.get());
  if (!want_text) return check_references(p, stop) ? Step::Skip : Step::Fail;
  reserve_scratch(static_cast<std::size_t>(stop - p));
  if (!decode(p, stop, Mode::Text, text_)) return Step::Fail;
  token_end_ = offset_of(stop);
  kind_ = Token::Text;
  return Step::Token;
}

bool XmlTokenizer::check_references(const char* p, const char* end) {
  char* no_output = nullptr;
  while ((p = static_cast<const char*>(std::memchr(p, '&', static_cast<std::size_t>(end - p))))) {
    p = reference(p, end, no_output);
    if (p == nullptr) return false;
  }
  return true;
}

const char* XmlTokenizer::reference(const char* at, const char* end, char*& out) {
  const char* limit = end - at > static_cast<std::ptrdiff_t>(kMaxReference) ? at + kMaxReference : end;
  const auto* semicolon =
      static_cast<const char*>(std::memchr(at + 1, ';', static_cast<std::size_t>(limit - at - 1)));
  if (semicolon == nullptr) {
    fail("not well-formed (invalid reference)", at);
    return nullptr;
  }
  const std::string_view body(at + 1, static_cast<std::size_t>(semicolon - at - 1));
  std::uint32_t c = 0;
  if (body == "amp") {
    c = '&';
  } else if (body == "lt") {
    c = '<';
  } else if (body == "gt") {
    c = '>';
  } else if (body == "quot") {
    c = '"';
  } else if (body == "apos") {
    c = '\'';
  } else if (body.starts_with('#')) {
    const bool hex = body.size() > 1 && body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) {
      fail("not well-formed (invalid reference)", at);
      return nullptr;
    }
    for (const char d : digits) {
      std::uint32_t v;
      if (d >= '0' && d <= '9') {
        v = static_cast<std::uint32_t>(d - '0');
      } else if (hex && d >= 'a' && d <= 'f') {
        v = static_cast<std::uint32_t>(d - 'a' + 10);
      } else if (hex && d >= 'A' && d <= 'F') {
        v = static_cast<std::uint32_t>(d - 'A' + 10);
      } else {
        fail("not well-formed (invalid reference)", at);
        return nullptr;
      }
      c = std::min<std::uint32_t>(c * (hex ? 16 : 10) + v, 0x110000);
    }
    if (!is_xml_char(c)) {
      fail("reference to invalid character number", at);
      return nullptr;
    }
  } else {
    // Only the predefined entities exist: nothing is declared, nothing expands.
    fail("undefined entity", at);
    return nullptr;
  }
  if (out != nullptr) out = utf8::encode(out, c);
  return semicolon + 1;
}

bool XmlTokenizer::decode(const char* p, const char* end, Mode mode, std::string_view& out) {
  const CharClass plain = mode == Mode::Text        ? kTextPlain
                          : mode == Mode::Attribute ? kAttributePlain
                                                    : kCdataPlain;
  // Most text needs no change: check it, and hand out a view of the buffer.
  const char* s = mode == Mode::Text ? scan_text_and_pairs(p, end) : p;
  while (s < end) {
    const auto byte = static_cast<unsigned char>(*s);
    if (has(*s, plain)) {
      ++s;
    } else if (byte >= 0x80) {
      // Every two-byte character is one XML allows (U+0080 to U+07FF): Cyrillic text is mostly
      // these, so they are told apart here and the rest is left to utf8_sequence.
      if (byte >= 0xC2 && byte <= 0xDF && end - s >= 2 && (static_cast<unsigned char>(s[1]) & 0xC0) == 0x80) {
        s += 2;
        continue;
      }
      const std::size_t n = utf8_sequence(s, end);
      if (n == 0) return fail("not well-formed (invalid UTF-8)", s);
      s += n;
    } else {
      break;
    }
  }
  if (s == end) {
    out = std::string_view(p, static_cast<std::size_t>(end - p));
    return true;
  }
  char* const begin = scratch_.get() + scratch_used_;
  std::memcpy(begin, p, static_cast<std::size_t>(s - p));
  char* o = begin + (s - p);
  while (s < end) {
    const char c = *s;
    if (has(c, plain)) {
      *o++ = c;
      ++s;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t n = utf8_sequence(s, end);
      if (n == 0) return fail("not well-formed (invalid UTF-8)", s);
      std::memcpy(o, s, n);
      o += n;
      s += n;
    } else if (c == '&' && mode != Mode::Cdata) {
      s = reference(s, end, o);
      if (s == nullptr) return false;
    } else if (c == '\r') {
      // Line breaks read as one line feed; in an attribute value every break is a space.
      *o++ = mode == Mode::Attribute ? ' ' : '\n';
      ++s;
      if (s < end && *s == '\n') ++s;
    } else if (mode == Mode::Attribute && (c == '\n' || c == '\t')) {
      *o++ = ' ';
      ++s;
    } else if (c == '<') {
      return fail("not well-formed (invalid token)", s);
    } else {
      return fail("not well-formed (invalid character)", s);
    }
  }
  out = std::string_view(begin, static_cast<std::size_t>(o - begin));
  scratch_used_ += out.size();
  return true;
}

}  // namespace vestrel::xlsx::detail
