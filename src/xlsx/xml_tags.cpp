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

}  // namespace vestrel::xlsx::detail
