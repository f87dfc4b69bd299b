// The tokenizer's markup other than tags: processing instructions and the XML declaration,
// comments, CDATA sections, and the refusal of document type and entity declarations.
#include "xlsx/detail/xml_tokenizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/ascii.hpp"
#include "xlsx/detail/xml_chars.hpp"

namespace vestrel::xlsx::detail {

// Expects pos_ at a "<?" that is wholly in the buffer. pos_ moves only once "?>" has been found,
// so after NeedMore the instruction is read again from its start.
XmlTokenizer::Step XmlTokenizer::processing_instruction() {
  const char* p = buffer_.get() + pos_;
  const char* e = buffer_.get() + end_;
  const std::string_view rest(p + 2, static_cast<std::size_t>(e - p - 2));
  const auto close = rest.find("?>");
  if (close == std::string_view::npos) return Step::NeedMore;
  const char* body_end = p + 2 + close;
  const char* s = p + 2;
  if (s < body_end && has(*s, kNameStart)) {
    while (s < body_end && has(*s, kName)) ++s;
  }
  const std::string_view target(p + 2, static_cast<std::size_t>(s - p - 2));
  if (target.empty() || (s < body_end && !has(*s, kSpace))) {
    fail("not well-formed (invalid token)", s);
    return Step::Fail;
  }
  if (ascii::iequals(target, "xml")) {
    // The name is reserved in any letter case, but only lowercase "xml" at the very start of the
    // content is a declaration; "<?XML ...?>" fails even there.
    if (target != "xml" || offset_of(p) != content_start_) {
      fail("XML declaration not at the start of the part", p);
      return Step::Fail;
    }
    if (!xml_declaration(s, body_end)) return Step::Fail;
  }
  pos_ = static_cast<std::size_t>(body_end + 2 - buffer_.get());
  return Step::Skip;
}

// Walks the name="value" pairs between the target and "?>". Called only when the whole declaration
// is in the buffer, so running out of characters here is an error and not a reason to ask for
// more.
bool XmlTokenizer::xml_declaration(const char* s, const char* end) {
  // version="1.x" [encoding="..."] [standalone="yes|no"], in this order.
  static constexpr std::string_view kNames[] = {"version", "encoding", "standalone"};
  std::size_t next = 0;
  bool first = true;
  while (true) {
    const char* before = s;
    while (s < end && has(*s, kSpace)) ++s;
    if (s == end) break;
    const char* name = s;
    while (s < end && has(*s, kName)) ++s;
    const std::string_view key(name, static_cast<std::size_t>(s - name));
    while (s < end && has(*s, kSpace)) ++s;
    if (s == before || key.empty() || s == end || *s != '=') return fail("invalid XML declaration", name);
    ++s;
    while (s < end && has(*s, kSpace)) ++s;
    if (s == end || (*s != '"' && *s != '\'')) return fail("invalid XML declaration", s);
    // The value ends at the same kind of quote that opened it, so it may contain the other kind.
    const auto* close =
        static_cast<const char*>(std::memchr(s + 1, *s, static_cast<std::size_t>(end - s - 1)));
    if (close == nullptr) return fail("invalid XML declaration", s);
    const std::string_view value(s + 1, static_cast<std::size_t>(close - s - 1));
    s = close + 1;
    // Searching from `next` refuses repeats and wrong order in one step: after version and
    // standalone `next` is 3, so a later encoding finds nothing.
    std::size_t index = next;
    while (index < std::size(kNames) && kNames[index] != key) ++index;
    if (index == std::size(kNames) || (first && index != 0)) return fail("invalid XML declaration", name);
    if (index == 0 && !value.starts_with("1."))
      return fail(fmt::format("unsupported XML version '{}'", value), name);
    // The ASCII names pass because ASCII text is already valid UTF-8.
    if (index == 1 && !ascii::iequals(value, "UTF-8") && !ascii::iequals(value, "UTF8") &&
        !ascii::iequals(value, "US-ASCII") && !ascii::iequals(value, "ASCII")) {
      return fail(fmt::format("the part declares the encoding '{}', and only UTF-8 is read", value), name);
    }
    next = index + 1;
    first = false;
  }
  // No pair was read at all, as in "<?xml ?>": the version is mandatory.
  if (first) return fail("invalid XML declaration", end);
  return true;
}

// Handles markup that opens with "<!". Each branch leaves pos_ alone until it has seen the whole
// construct, so NeedMore makes the next call start over at the same place.
XmlTokenizer::Step XmlTokenizer::declaration(bool want_text) {
  const char* p = buffer_.get() + pos_;
  const char* e = buffer_.get() + end_;
  const std::string_view available(p, static_cast<std::size_t>(e - p));
  const auto starts = [&](std::string_view prefix) {
    // Both sides are cut to the shorter length, so a buffer ending in "<!-" still matches "<!--";
    // the size check in each branch then asks for the rest.
    return available.substr(0, prefix.size()) == prefix.substr(0, available.size());
  };
  if (starts("<!--")) {
    if (available.size() < 4) return Step::NeedMore;
    // Starting at 4 keeps the opening dashes from also serving as the closing ones, as in "<!-->".
    const auto dashes = available.find("--", 4);
    // The byte after the dashes decides between the end and an error, so it must be in the buffer
    // too.
    if (dashes == std::string_view::npos || dashes + 2 >= available.size()) return Step::NeedMore;
    if (available[dashes + 2] != '>') {
      fail("'--' inside a comment", p + dashes);
      return Step::Fail;
    }
    pos_ += dashes + 3;
    return Step::Skip;
  }
  if (starts("<![CDATA[")) {
    if (available.size() < 9) return Step::NeedMore;
    if (open_.empty()) {
      fail("CDATA section outside the document element", p);
      return Step::Fail;
    }
    const auto close = available.find("]]>", 9);
    if (close == std::string_view::npos) return Step::NeedMore;
    pos_ += close + 3;
    // For "<![CDATA[ab]]>" `close` is 11, the content is 2 bytes and pos_ advances by 14; a
    // `close` of 9 means an empty section, which yields no token.
    if (!want_text || close == 9) return Step::Skip;
    // The raw length is room enough: in this mode decode copies bytes or shortens line breaks, and
    // never expands anything.
    reserve_scratch(close - 9);
    if (!decode(p + 9, p + close, Mode::Cdata, text_)) return Step::Fail;
    token_end_ = base_ + pos_;
    kind_ = Token::Text;
    return Step::Token;
  }
  if (starts("<!DOCTYPE")) {
    if (available.size() < 9) return Step::NeedMore;
    // Point where the declaration's own text ends and its content would begin.
    char quote = 0;
    // Quoted identifiers may contain '[' or '>', so those count only outside quotes.
    for (const char* s = p + 9; s < e; ++s) {
      if (quote != 0) {
        if (*s == quote) quote = 0;
      } else if (*s == '"' || *s == '\'') {
        quote = *s;
      } else if (*s == '[' || *s == '>') {
        fail("document type declarations are not allowed", s);
        return Step::Fail;
      }
    }
    // With no more input to come, an unfinished declaration is refused here instead of asking for
    // more again.
    if (!eof_) return Step::NeedMore;
    fail("document type declarations are not allowed", p);
    return Step::Fail;
  }
  if (starts("<!ENTITY")) {
    if (available.size() < 8) return Step::NeedMore;
    fail("entity declarations are not allowed", p);
    return Step::Fail;
  }
  // A cut-off but valid opening was caught by the branches above, so what arrives here is wrong
  // however much more is read.
  fail("not well-formed (invalid token)", p);
  return Step::Fail;
}

}  // namespace vestrel::xlsx::detail
