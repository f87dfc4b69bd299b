#include "xlsx/detail/xml_tokenizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace vestrel::xlsx::detail {

namespace {

// A reference longer than this, from '&' to ';', is refused: the longest useful one is
// "&#x10FFFF;", and the bound keeps what must be held back at a buffer's end small.
constexpr std::size_t kMaxReference = 32;

enum CharClass : std::uint8_t {
  kNameStart = 1,
  kName = 2,
  kSpace = 4,
  kTextPlain = 8,        // passes through character data unchanged
  kAttributePlain = 16,  // passes through an attribute value unchanged
  kCdataPlain = 32,      // passes through a CDATA section unchanged
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t v = 0;
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // Names are only ever compared with ASCII names here, so any byte of a multi-byte character
    // may be part of one.
    if (letter || c == '_' || c == ':' || c >= 0x80) v |= kNameStart | kName;
    if ((c >= '0' && c <= '9') || c == '.' || c == '-') v |= kName;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') v |= kSpace;
    if (c >= 0x20 && c < 0x7F) {
      if (c != '&' && c != '<') v |= kTextPlain | kAttributePlain;
      v |= kCdataPlain;
    }
    if (c == 0x7F) v |= kTextPlain | kAttributePlain | kCdataPlain;
    if (c == '\t' || c == '\n') v |= kTextPlain | kCdataPlain;
    t[static_cast<std::size_t>(c)] = v;
  }
  return t;
}
constexpr auto kClasses = make_classes();

inline bool has(char c, CharClass k) {
  return (kClasses[static_cast<unsigned char>(c)] & k) != 0;
}

// Characters XML allows.
bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The length of the well-formed UTF-8 sequence of an allowed character at `s` (a byte >= 0x80),
// or 0.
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

char* write_utf8(char* out, std::uint32_t c) {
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

// Characters (not continuation bytes) in [p, end), eight bytes at a time.
std::uint64_t count_characters(const char* p, const char* end) {
  std::uint64_t n = 0;
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // One bit per continuation byte (10xxxxxx), moved to the bottom of its byte and summed.
    const std::uint64_t continuation = (w & ~(w << 1) & 0x8080808080808080ULL) >> 7;
    n += 8 - ((continuation * 0x0101010101010101ULL) >> 56);
  }
  for (; p < end; ++p) n += (static_cast<unsigned char>(*p) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Moves a position over [p, end). Line breaks are LF, CR LF and a lone CR, as XML has them.
void advance(std::uint64_t& line, std::uint64_t& column, bool& after_cr, const char* p, const char* end) {
  if (p == end) return;
  const char* line_start = nullptr;
  for (const char* s = p; (s = static_cast<const char*>(std::memchr(s, '\r', end - s))) != nullptr; ++s) {
    ++line;
    line_start = s + 1;
  }
  for (const char* s = p; (s = static_cast<const char*>(std::memchr(s, '\n', end - s))) != nullptr; ++s) {
    const bool crlf = s > p ? s[-1] == '\r' : after_cr;
    if (!crlf) ++line;
    if (line_start == nullptr || s + 1 > line_start) line_start = s + 1;
  }
  if (line_start != nullptr) {
    column = count_characters(line_start, end);
  } else {
    column += count_characters(p, end);
  }
  after_cr = end[-1] == '\r';
}

// The first `c` in [p, end), or nullptr. Attribute values and cell texts are short: a loop
// beats the library call for them, which then takes over for long runs.
inline const char* find_byte(const char* p, const char* end, char c) {
  const char* quick = end - p > 16 ? p + 16 : end;
  for (; p < quick; ++p) {
    if (*p == c) return p;
  }
  return p == end ? nullptr : static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(end - p)));
}

// Names are short: compared inline rather than through memcmp.
inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

Result<std::size_t> MemorySource::read(char* out, std::size_t size) {
  const std::size_t n = std::min(size, bytes_.size());
  std::memcpy(out, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

XmlTokenizer::XmlTokenizer(ByteSource& source, std::size_t buffer_size)
    : source_(source), capacity_(std::max<std::size_t>(buffer_size, 1)) {}

bool XmlTokenizer::fill() {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
  if (eof_) return true;
  char* buffer = buffer_.get();
  if (pos_ > 0) {
    advance(line_, column_, after_cr_, buffer, buffer + pos_);
    base_ += pos_;
    std::memmove(buffer, buffer + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // A token that fills half the buffer doubles it, so that rereading a long token from its
  // start costs linear time overall.
  if (end_ * 2 > capacity_) {
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity_ * 2);
    std::memcpy(bigger.get(), buffer, end_);
    buffer_ = std::move(bigger);
    capacity_ *= 2;
    buffer = buffer_.get();
  }
  while (end_ < capacity_) {
    auto n = source_.read(buffer + end_, capacity_ - end_);
    if (!n) {
      source_error_ = std::move(n.error());
      done_ = true;
      last_ = Token::Error;
      return false;
    }
    if (*n == 0) {
      eof_ = true;
      break;
    }
    end_ += *n;
  }
  return true;
}

XmlPosition XmlTokenizer::position_at(std::uint64_t offset) const {
  std::uint64_t line = line_, column = column_;
  bool after_cr = after_cr_;
  if (offset > base_ && buffer_) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(offset - base_, end_));
    advance(line, column, after_cr, buffer_.get(), buffer_.get() + n);
  }
  return {line, column + 1};
}

bool XmlTokenizer::fail_at(std::string message, std::uint64_t offset) {
  error_message_ = std::move(message);
  error_position_ = position_at(offset);
  done_ = true;
  last_ = Token::Error;
  return false;
}

bool XmlTokenizer::fail(std::string message, const char* at) {
  return fail_at(std::move(message), offset_of(at));
}

XmlTokenizer::Token XmlTokenizer::next(bool want_text) {
  if (done_) return last_;
  if (pending_end_) {
    pending_end_ = false;
    open_names_.resize(open_names_.size() - open_sizes_.back());
    open_sizes_.pop_back();
    return Token::EndElement;
  }
  if (!started_) {
    started_ = true;
    // Enough bytes to tell a byte order mark, however small the reads.
    do {
      if (!fill()) return Token::Error;
    } while (end_ < 3 && !eof_);
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.get());
    if (end_ >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
      // The byte order mark is no character of the text: drop it before positions count.
      std::memmove(buffer_.get(), buffer_.get() + 3, end_ - 3);
      end_ -= 3;
      base_ = 3;
    } else if (end_ >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
      fail("the part is UTF-16 text, and only UTF-8 is read", buffer_.get());
      return Token::Error;
    }
    content_start_ = base_;
  }
  while (true) {
    if (pos_ == end_) {
      if (!fill()) return Token::Error;
      if (pos_ == end_) return finish();
    }
    const Step step = buffer_[pos_] == '<' ? markup(want_text) : text(want_text);
    switch (step) {
      case Step::Token:
        return kind_;
      case Step::Skip:
        break;
      case Step::NeedMore:
        if (eof_) {
          fail("unclosed token", buffer_.get() + pos_);
          return Token::Error;
        }
        if (!fill()) return Token::Error;
        break;
      case Step::Fail:
        return Token::Error;
    }
  }
}

XmlTokenizer::Token XmlTokenizer::finish() {
  const std::uint64_t at = base_ + end_;
  if (!seen_root_) {
    fail_at("no element found", at);
    return Token::Error;
  }
  if (!open_sizes_.empty()) {
    const auto size = open_sizes_.back();
    fail_at(
        fmt::format("unclosed element '{}'", std::string_view(open_names_).substr(open_names_.size() - size)),
        at);
    return Token::Error;
  }
  token_end_ = at;
  done_ = true;
  last_ = Token::End;
  return Token::End;
}

XmlTokenizer::Step XmlTokenizer::markup(bool want_text) {
  if (end_ - pos_ < 2) return Step::NeedMore;
  switch (buffer_[pos_ + 1]) {
    case '/':
      return end_tag();
    case '?':
      return processing_instruction();
    case '!':
      return declaration(want_text);
    default:
      return start_tag();
  }
}

XmlTokenizer::Step XmlTokenizer::start_tag() {
  const char* p = buffer_.get() + pos_;
  const char* e = buffer_.get() + end_;
  if (seen_root_ && open_sizes_.empty()) {
    fail("junk after document element", p);
    return Step::Fail;
  }
  const char* s = p + 1;
  if (!has(*s, kNameStart)) {
    fail("not well-formed (invalid token)", s);
    return Step::Fail;
  }
  const char* local = s;
  for (; s < e && has(*s, kName); ++s) {
    if (*s == ':') local = s + 1;
  }
  if (s == e) return Step::NeedMore;
  const std::string_view qualified(p + 1, static_cast<std::size_t>(s - p - 1));
  const std::string_view local_name(local, static_cast<std::size_t>(s - local));

  // One pass finds the attributes and whether a value needs decoding; nothing is decoded
  // before the whole tag is known to be in the buffer, since a short buffer means rereading it.
  std::size_t count = 0;
  std::size_t escaped_bytes = 0;  // in values that need decoding
  bool self_closing = false;
  while (true) {
    const char* before = s;
    while (s < e && has(*s, kSpace)) ++s;
    if (s == e) return Step::NeedMore;
    if (*s == '>') {
      ++s;
      break;
    }
    if (*s == '/') {
      if (s + 1 == e) return Step::NeedMore;
      if (s[1] != '>') {
        fail("not well-formed (invalid token)", s);
        return Step::Fail;
      }
      s += 2;
      self_closing = true;
      break;
    }
    if (s == before || !has(*s, kNameStart)) {
      fail("not well-formed (invalid token)", s);
      return Step::Fail;
    }
    const char* name = s;
    const char* attribute_local = s;
    for (; s < e && has(*s, kName); ++s) {
      if (*s == ':') attribute_local = s + 1;
    }
    const char* name_end = s;
    while (s < e && has(*s, kSpace)) ++s;
    if (s == e) return Step::NeedMore;
    if (*s != '=') {
      fail("not well-formed (invalid token)", s);
      return Step::Fail;
    }
    ++s;
    while (s < e && has(*s, kSpace)) ++s;
    if (s == e) return Step::NeedMore;
    const char quote = *s;
    if (quote != '"' && quote != '\'') {
      fail("not well-formed (invalid token)", s);
      return Step::Fail;
    }
    const char* value = ++s;
    std::uint8_t plain = kAttributePlain;
    for (; s < e && *s != quote; ++s) plain &= kClasses[static_cast<unsigned char>(*s)];
    if (s == e) return Step::NeedMore;
    if (count == raw_attributes_.size()) raw_attributes_.emplace_back();
    auto& raw = raw_attributes_[count++];
    raw.qualified = std::string_view(name, static_cast<std::size_t>(name_end - name));
    raw.local = std::string_view(attribute_local, static_cast<std::size_t>(name_end - attribute_local));
    raw.value_begin = value;
    raw.value_end = s;
    raw.escaped = plain == 0;
    if (raw.escaped) escaped_bytes += static_cast<std::size_t>(s - value);
    ++s;
  }

  // The whole tag is here: check and decode it.
  if (count > 1) {
    if (count <= 16) {
      for (std::size_t i = 1; i < count; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (same_name(raw_attributes_[i].qualified, raw_attributes_[j].qualified)) {
            fail("duplicate attribute", raw_attributes_[i].qualified.data());
            return Step::Fail;
          }
        }
      }
    } else {
      std::vector<std::string_view> names;
      names.reserve(count);
      for (std::size_t i = 0; i < count; ++i) names.push_back(raw_attributes_[i].qualified);
      std::ranges::sort(names);
      if (const auto twin = std::ranges::adjacent_find(names); twin != names.end()) {
        fail("duplicate attribute", twin->data());
        return Step::Fail;
      }
    }
  }
  if (attributes_.size() < count) attributes_.resize(count);
  if (escaped_bytes > 0) reserve_scratch(escaped_bytes);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& raw = raw_attributes_[i];
    attributes_[i].name = raw.local;
    if (!raw.escaped) {
      attributes_[i].value =
          std::string_view(raw.value_begin, static_cast<std::size_t>(raw.value_end - raw.value_begin));
    } else if (!decode(raw.value_begin, raw.value_end, Mode::Attribute, attributes_[i].value)) {
      return Step::Fail;
    }
  }
  attribute_count_ = count;

  seen_root_ = true;
  open_names_.append(qualified);
  open_sizes_.push_back(static_cast<std::uint32_t>(qualified.size()));
  pending_end_ = self_closing;
  name_ = local_name;
  pos_ = static_cast<std::size_t>(s - buffer_.get());
  token_end_ = offset_of(s);
  kind_ = Token::StartElement;
  return Step::Token;
}

XmlTokenizer::Step XmlTokenizer::end_tag() {
  const char* p = buffer_.get() + pos_;
  const char* e = buffer_.get() + end_;
  const char* close = find_byte(p + 2, e, '>');
  if (close == nullptr) return Step::NeedMore;
  const char* s = p + 2;
  const char* local = s;
  if (s < close && has(*s, kNameStart)) {
    for (; s < close && has(*s, kName); ++s) {
      if (*s == ':') local = s + 1;
    }
  }
  const char* name_end = s;
  while (s < close && has(*s, kSpace)) ++s;
  if (name_end == p + 2 || s != close) {
    fail("not well-formed (invalid token)", s);
    return Step::Fail;
  }
  const std::string_view qualified(p + 2, static_cast<std::size_t>(name_end - p - 2));
  if (open_sizes_.empty() ||
      !same_name(std::string_view(open_names_).substr(open_names_.size() - open_sizes_.back()), qualified)) {
    fail("mismatched tag", p + 2);
    return Step::Fail;
  }
  open_names_.resize(open_names_.size() - open_sizes_.back());
  open_sizes_.pop_back();
  name_ = std::string_view(local, static_cast<std::size_t>(name_end - local));
  pos_ = static_cast<std::size_t>(close + 1 - buffer_.get());
  token_end_ = offset_of(close + 1);
  kind_ = Token::EndElement;
  return Step::Token;
}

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
  if (equal_ignoring_case(target, "xml")) {
    if (target != "xml" || offset_of(p) != content_start_) {
      fail("XML declaration not at the start of the part", p);
      return Step::Fail;
    }
    if (!xml_declaration(s, body_end)) return Step::Fail;
  }
  pos_ = static_cast<std::size_t>(body_end + 2 - buffer_.get());
  return Step::Skip;
}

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
    const auto* close =
        static_cast<const char*>(std::memchr(s + 1, *s, static_cast<std::size_t>(end - s - 1)));
    if (close == nullptr) return fail("invalid XML declaration", s);
    const std::string_view value(s + 1, static_cast<std::size_t>(close - s - 1));
    s = close + 1;
    std::size_t index = next;
    while (index < std::size(kNames) && kNames[index] != key) ++index;
    if (index == std::size(kNames) || (first && index != 0)) return fail("invalid XML declaration", name);
    if (index == 0 && !value.starts_with("1."))
      return fail(fmt::format("unsupported XML version '{}'", value), name);
    if (index == 1 && !equal_ignoring_case(value, "UTF-8") && !equal_ignoring_case(value, "UTF8") &&
        !equal_ignoring_case(value, "US-ASCII") && !equal_ignoring_case(value, "ASCII")) {
      return fail(fmt::format("the part declares the encoding '{}', and only UTF-8 is read", value), name);
    }
    next = index + 1;
    first = false;
  }
  if (first) return fail("invalid XML declaration", end);
  return true;
}

XmlTokenizer::Step XmlTokenizer::declaration(bool want_text) {
  const char* p = buffer_.get() + pos_;
  const char* e = buffer_.get() + end_;
  const std::string_view available(p, static_cast<std::size_t>(e - p));
  const auto starts = [&](std::string_view prefix) {
    return available.substr(0, prefix.size()) == prefix.substr(0, available.size());
  };
  if (starts("<!--")) {
    if (available.size() < 4) return Step::NeedMore;
    const auto dashes = available.find("--", 4);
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
    if (open_sizes_.empty()) {
      fail("CDATA section outside the document element", p);
      return Step::Fail;
    }
    const auto close = available.find("]]>", 9);
    if (close == std::string_view::npos) return Step::NeedMore;
    pos_ += close + 3;
    if (!want_text || close == 9) return Step::Skip;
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
    if (!eof_) return Step::NeedMore;
    fail("document type declarations are not allowed", p);
    return Step::Fail;
  }
  if (starts("<!ENTITY")) {
    if (available.size() < 8) return Step::NeedMore;
    fail("entity declarations are not allowed", p);
    return Step::Fail;
  }
  fail("not well-formed (invalid token)", p);
  return Step::Fail;
}

XmlTokenizer::Step XmlTokenizer::text(bool want_text) {
  const char* p = buffer_.get() + pos_;
  const char* e = buffer_.get() + end_;
  const char* lt = find_byte(p, e, '<');
  const char* stop = lt != nullptr ? lt : e;
  if (open_sizes_.empty()) {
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
  if (out != nullptr) out = write_utf8(out, c);
  return semicolon + 1;
}

void XmlTokenizer::reserve_scratch(std::size_t size) {
  scratch_used_ = 0;
  if (scratch_capacity_ >= size) return;
  scratch_capacity_ = std::max(size, scratch_capacity_ * 2);
  scratch_ = std::make_unique_for_overwrite<char[]>(scratch_capacity_);
}

bool XmlTokenizer::decode(const char* p, const char* end, Mode mode, std::string_view& out) {
  const CharClass plain = mode == Mode::Text        ? kTextPlain
                          : mode == Mode::Attribute ? kAttributePlain
                                                    : kCdataPlain;
  // Most text needs no change: check it, and hand out a view of the buffer.
  const char* s = p;
  while (s < end) {
    if (has(*s, plain)) {
      ++s;
    } else if (static_cast<unsigned char>(*s) >= 0x80) {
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
