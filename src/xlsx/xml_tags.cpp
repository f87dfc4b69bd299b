// The tokenizer's element tags: start tags with their names and attributes (duplicates refused,
// values decoded), and end tags matched against the open elements.
#include "xlsx/detail/xml_tokenizer.hpp"

#include <algorithm>

#include "xlsx/detail/xml_chars.hpp"

namespace vestrel::xlsx::detail {

namespace {

// Names are short: compared inline rather than through memcmp.
inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

XmlTokenizer::Step XmlTokenizer::start_tag() {
  const char* p = buffer_.get() + pos_;
  const char* e = buffer_.get() + end_;
  if (seen_root_ && open_.empty()) {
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
  // Values that need no decoding, nearly all of them, are handed out as they lie in the buffer.
  std::size_t count = 0;
  std::size_t escaped_bytes = 0;  // in values that need decoding
  std::uint64_t escaped = 0;      // which of the first 64 values need it (later ones are checked)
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
    if (count == attributes_.size()) {
      attributes_.emplace_back();
      qualified_names_.emplace_back();
    }
    attributes_[count] = {
        std::string_view(attribute_local, static_cast<std::size_t>(name_end - attribute_local)),
        std::string_view(value, static_cast<std::size_t>(s - value))};
    qualified_names_[count] = std::string_view(name, static_cast<std::size_t>(name_end - name));
    if (plain == 0) {
      escaped_bytes += static_cast<std::size_t>(s - value);
      if (count < 64) escaped |= std::uint64_t{1} << count;
    }
    ++count;
    ++s;
  }

  // The whole tag is here: check and decode it.
  if (count > 1) {
    if (count <= 16) {
      for (std::size_t i = 1; i < count; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (same_name(qualified_names_[i], qualified_names_[j])) {
            fail("duplicate attribute", qualified_names_[i].data());
            return Step::Fail;
          }
        }
      }
    } else {
      std::vector<std::string_view> names(qualified_names_.begin(),
                                          qualified_names_.begin() + static_cast<std::ptrdiff_t>(count));
      std::ranges::sort(names);
      if (const auto twin = std::ranges::adjacent_find(names); twin != names.end()) {
        fail("duplicate attribute", twin->data());
        return Step::Fail;
      }
    }
  }
  if (escaped_bytes > 0) {
    reserve_scratch(escaped_bytes);
    for (std::size_t i = 0; i < count; ++i) {
      // Past the first 64, every value goes through decode, which hands a plain one back as it is.
      if (i < 64 && ((escaped >> i) & 1) == 0) continue;
      const std::string_view raw = attributes_[i].value;
      if (!decode(raw.data(), raw.data() + raw.size(), Mode::Attribute, attributes_[i].value))
        return Step::Fail;
    }
  }
  attribute_count_ = count;

  seen_root_ = true;
  name_ = local_name;
  if (leaves_ && !self_closing && leaf(s, e, qualified)) return Step::Token;
  // A self-closing element ends before anything else is read: it never joins the open ones.
  if (!self_closing) open_.push(qualified);
  pending_end_ = self_closing;
  pos_ = static_cast<std::size_t>(s - buffer_.get());
  token_end_ = offset_of(s);
  kind_ = Token::StartElement;
  return Step::Token;
}

namespace {

// Whether [p, e) starts with "</", `qualified` and '>', as end_tag() reads an end tag on its
// quick path; then `close` is the '>'.
bool closes(const char* p, const char* e, std::string_view qualified, const char*& close) {
  if (e - p < static_cast<std::ptrdiff_t>(qualified.size() + 3)) return false;
  close = p + 2 + qualified.size();
  return p[0] == '<' && p[1] == '/' && *close == '>' &&
         same_name(std::string_view(p + 2, qualified.size()), qualified);
}

}  // namespace

bool XmlTokenizer::leaf(const char* s, const char* e, std::string_view qualified) {
  // Text that would be handed out as it lies, then the end tag. (A cell's start tag is followed
  // by its value's at once: no text to scan.)
  const char* text_end = s < e && *s == '<' ? s : scan_text(s, e);
  const char* close = nullptr;
  if (closes(text_end, e, qualified, close)) {
    text_ = std::string_view(s, static_cast<std::size_t>(text_end - s));
    part_ends_[0] = offset_of(s);
    part_ends_[1] = offset_of(text_end);
    kind_ = Token::Leaf;
  } else {
    // A child start tag without attributes right after, as start_tag() reads it, holding text as
    // above; then both end tags.
    const char* child = s + 1;
    if (text_end != s || e - s < 2 || *s != '<' || !has(*child, kNameStart)) return false;
    const char* child_local = child;
    const char* child_end = child;
    for (; child_end < e && has(*child_end, kName); ++child_end) {
      if (*child_end == ':') child_local = child_end + 1;
    }
    if (child_end == e || *child_end != '>') return false;
    const std::string_view child_qualified(child, static_cast<std::size_t>(child_end - child));
    const char* child_text = child_end + 1;
    text_end = scan_text(child_text, e);
    const char* child_close = nullptr;
    if (!closes(text_end, e, child_qualified, child_close) || !closes(child_close + 1, e, qualified, close))
      return false;
    child_name_ = std::string_view(child_local, static_cast<std::size_t>(child_end - child_local));
    text_ = std::string_view(child_text, static_cast<std::size_t>(text_end - child_text));
    part_ends_[0] = offset_of(s);
    part_ends_[1] = offset_of(child_text);
    part_ends_[2] = offset_of(text_end);
    part_ends_[3] = offset_of(child_close + 1);
    kind_ = Token::Twig;
  }
  pos_ = static_cast<std::size_t>(close + 1 - buffer_.get());
  token_end_ = offset_of(close + 1);
  return true;
}

XmlTokenizer::Step XmlTokenizer::end_tag() {
  const char* p = buffer_.get() + pos_;
  const char* e = buffer_.get() + end_;
  // Nearly always the tag is the innermost open element's name and '>': compared as a whole,
  // that is what the reading below would find.
  if (!open_.empty()) {
    const std::string_view open = open_.top();
    const char* name = p + 2;
    if (static_cast<std::size_t>(e - name) > open.size() && name[open.size()] == '>' &&
        same_name(std::string_view(name, open.size()), open)) {
      const char* local = name;
      for (std::size_t i = 0; i < open.size(); ++i) {
        if (name[i] == ':') local = name + i + 1;
      }
      const char* close = name + open.size();
      open_.pop();
      name_ = std::string_view(local, static_cast<std::size_t>(close - local));
      pos_ = static_cast<std::size_t>(close + 1 - buffer_.get());
      token_end_ = offset_of(close + 1);
      kind_ = Token::EndElement;
      return Step::Token;
    }
  }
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
  if (open_.empty() || !same_name(open_.top(), qualified)) {
    fail("mismatched tag", p + 2);
    return Step::Fail;
  }
  open_.pop();
  name_ = std::string_view(local, static_cast<std::size_t>(name_end - local));
  pos_ = static_cast<std::size_t>(close + 1 - buffer_.get());
  token_end_ = offset_of(close + 1);
  kind_ = Token::EndElement;
  return Step::Token;
}

}  // namespace vestrel::xlsx::detail
