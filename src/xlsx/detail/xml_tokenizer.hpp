// File: xml_tokenizer.hpp
// A strict, non-validating XML pull tokenizer for the parts of a workbook, reading its input in
// pieces through a ByteSource so that a large sheet never sits in memory whole.
//
// It gives element starts (with attributes), element ends and character data; comments and
// processing instructions are skipped, the XML declaration is checked, CDATA sections read as
// text. Names are handed over by their local part, so any namespace prefix ("x:c", "s:row") and
// the strict namespaces read alike; start and end tags are still matched by the full name.
// Only the five predefined entities and numeric character references exist here: a document
// type or entity declaration is refused, so nothing can expand. Malformed input, bytes that are
// not UTF-8 in text or attribute values, and characters XML does not allow end the reading with
// an error that says where. Views handed out stay valid until the next call of next().
//
// The pull loop is in xml_tokenizer.cpp; tags, text and the other markup each have their own
// file (xml_tags.cpp, xml_text.cpp, xml_declarations.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vestrel::xlsx::detail {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes into `out`; 0 at the end of the input.
  virtual Result<std::size_t> read(char* out, std::size_t size) = 0;
  // A new source of the same bytes from the first, or nullptr when this one cannot start over.
  // The tokenizer counts lines and columns only for a message: over a source that can start
  // over it reads the input again up to the fault, instead of counting every byte as it goes.
  virtual std::unique_ptr<ByteSource> reopen() const { return nullptr; }
  // Whether reopen() gives a source.
  virtual bool reopenable() const { return false; }
};

// Bytes already in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : all_(bytes), bytes_(bytes) {}
  Result<std::size_t> read(char* out, std::size_t size) override;
  std::unique_ptr<ByteSource> reopen() const override { return std::make_unique<MemorySource>(all_); }
  bool reopenable() const override { return true; }

 private:
  std::string_view all_;
  std::string_view bytes_;
};

struct XmlAttribute {
  std::string_view name;   // the local part of the name
  std::string_view value;  // references decoded, white space normalised as XML says
};

// The value of the attribute with this local name, if the element has one.
inline std::optional<std::string_view> find_attribute(std::span<const XmlAttribute> attributes,
                                                      std::string_view name) {
  for (const auto& a : attributes) {
    if (a.name == name) return a.value;
  }
  return std::nullopt;
}

struct XmlPosition {
  std::uint64_t line = 1;
  std::uint64_t column = 1;  // in characters, from 1
};

class XmlTokenizer {
 public:
  // Leaf: an element holding nothing but plain character data, given whole (only when asked
  // for with hand_over_leaves): what StartElement, Text (when there is text) and EndElement
  // would have given one after the other. Twig: an element holding nothing but one such
  // element without attributes (a sheet's <c r="A1"><v>12</v></c>), given whole the same way.
  enum class Token { StartElement, EndElement, Text, Leaf, Twig, End, Error };

  explicit XmlTokenizer(ByteSource& source, std::size_t buffer_size = std::size_t{64} * 1024);
  XmlTokenizer(const XmlTokenizer&) = delete;
  XmlTokenizer& operator=(const XmlTokenizer&) = delete;

  // The next token. With `want_text` false character data is checked but not returned. A run of
  // character data may come as several Text tokens; a self-closing element gives a start and an
  // end. After End or Error every call returns the same again.
  Token next(bool want_text);

  // Whether next() may give Leaf and Twig. A sheet's cells are such elements: one token instead
  // of five, and the elements never join the open ones. Only an element whose text is plain (no
  // reference, line break, control or multi-byte character) and whose end tags follow as
  // written, all in the buffer, is given whole; any other comes token by token.
  void hand_over_leaves(bool on) { leaves_ = on; }
  // Leaf and Twig: where the tokens they stand for end, all but the last (offsets for
  // position_at): a Leaf's start tag and text; a Twig's start tag, then its child's start tag,
  // text and end tag.
  std::span<const std::uint64_t> part_ends() const { return {part_ends_, kind_ == Token::Twig ? 4u : 2u}; }
  // Twig: the local name of its child.
  std::string_view child_name() const { return child_name_; }

  // StartElement, EndElement, Leaf and Twig: the element's local name.
  std::string_view name() const { return name_; }
  // StartElement, Leaf and Twig: the attributes in document order (a Twig's child has none).
  std::span<const XmlAttribute> attributes() const { return {attributes_.data(), attribute_count_}; }
  // Text: the decoded character data. Leaf and Twig: the text, possibly empty.
  std::string_view text() const { return text_; }

  // Error: what was wrong and where; when reading the input itself failed, that error instead.
  const std::string& error_message() const { return error_message_; }
  XmlPosition error_position() const { return error_position_; }
  const std::optional<Error>& source_error() const { return source_error_; }

  // Just after the last token returned: where a reader that refuses what it got points.
  XmlPosition position() const { return position_at(token_end_); }
  // The line and column of a byte offset of the input, which must not lie before the last token.
  XmlPosition position_at(std::uint64_t offset) const;

 private:
  enum class Step { Token, Skip, NeedMore, Fail };
  enum class Mode { Text, Attribute, Cdata };

  bool fill();
  Token finish();
  Step markup(bool want_text);
  Step start_tag();
  Step end_tag();
  Step processing_instruction();
  Step declaration(bool want_text);
  Step text(bool want_text);
  bool xml_declaration(const char* begin, const char* end);
  bool check_references(const char* begin, const char* end);
  // Checks and decodes [begin, end): a view of the buffer when nothing changes, else of the
  // scratch space (reserved beforehand: decoding never makes text longer).
  bool decode(const char* begin, const char* end, Mode mode, std::string_view& out);
  void reserve_scratch(std::size_t size);
  // Decodes the reference at `at` (an '&'), writing its UTF-8 to `out` when not null.
  const char* reference(const char* at, const char* end, char*& out);
  bool fail(std::string message, const char* at);
  bool fail_at(std::string message, std::uint64_t offset);
  // After a start tag that ends at `s`: gives the element as a Leaf or Twig when it is one.
  bool leaf(const char* s, const char* e, std::string_view qualified);
  std::uint64_t offset_of(const char* p) const {
    return base_ + static_cast<std::uint64_t>(p - buffer_.get());
  }

  ByteSource& source_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool started_ = false;
  std::uint64_t content_start_ = 0;  // after a byte order mark
  std::uint64_t base_ = 0;           // the offset in the input of buffer_[0]
  // Whether positions come from reading the input again (see ByteSource::reopen); else line_,
  // column_ and after_cr_ follow every discarded byte.
  bool reread_positions_ = false;
  // The position of buffer_[0], counted over what was discarded from the buffer (while nothing
  // was discarded, or when positions are not reread).
  std::uint64_t line_ = 1;
  std::uint64_t column_ = 0;  // characters since the last line break
  bool after_cr_ = false;     // the discarded bytes ended in a carriage return
  std::uint64_t token_end_ = 0;

  bool seen_root_ = false;
  bool done_ = false;  // the End or Error token was returned
  Token last_ = Token::End;
  Token kind_ = Token::End;
  bool pending_end_ = false;  // a self-closing element: its end comes next
  bool leaves_ = false;
  std::uint64_t part_ends_[4] = {};
  std::string_view child_name_;
  // The qualified names of the open elements, innermost last. Opening and closing one happens
  // for nearly every token, so it costs no allocation once the stack has grown to the document's
  // depth, and copies a name byte by byte (names are short).
  class OpenElements {
   public:
    bool empty() const { return sizes_.empty(); }
    std::string_view top() const { return {names_.data() + used_ - sizes_.back(), sizes_.back()}; }
    [[gnu::always_inline]] void push(std::string_view name) {
      if (names_.size() - used_ < name.size()) grow(name.size());
      char* at = names_.data() + used_;
      for (const char c : name) *at++ = c;
      used_ += name.size();
      sizes_.push_back(static_cast<std::uint32_t>(name.size()));
    }
    void pop() {
      used_ -= sizes_.back();
      sizes_.pop_back();
    }

   private:
    void grow(std::size_t size) { names_.resize(std::max(names_.size() * 2, used_ + size)); }
    std::vector<char> names_;
    std::size_t used_ = 0;
    std::vector<std::uint32_t> sizes_;
  };
  OpenElements open_;

  std::string_view name_;
  std::string_view text_;
  std::vector<XmlAttribute> attributes_;           // reused: the first attribute_count_ are this tag's
  std::vector<std::string_view> qualified_names_;  // of those attributes, for the duplicate test
  std::size_t attribute_count_ = 0;
  std::unique_ptr<char[]> scratch_;
  std::size_t scratch_capacity_ = 0;
  std::size_t scratch_used_ = 0;

  std::string error_message_;
  XmlPosition error_position_;
  std::optional<Error> source_error_;
};

// Inline: tags, text and CDATA sections, each in its own source file, reserve before decoding.
inline void XmlTokenizer::reserve_scratch(std::size_t size) {
  scratch_used_ = 0;
  if (scratch_capacity_ >= size) return;
  scratch_capacity_ = std::max(size, scratch_capacity_ * 2);
  scratch_ = std::make_unique_for_overwrite<char[]>(scratch_capacity_);
}

}  // namespace vestrel::xlsx::detail
