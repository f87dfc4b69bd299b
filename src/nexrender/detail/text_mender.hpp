// File: text_mender.hpp
// A job list's text made fit for Boost.JSON's parser without changing what it means to Vestrel.
// Private to src/nexrender.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel::nexrender::detail {

// Rewrites JSON text as it streams through, piece by piece, so that the parser takes every
// document that JSON allows:
// - bytes of a string that are not well-formed UTF-8 become U+FFFD, one for each maximal
//   ill-formed part (as Unicode recommends);
// - a \u escape of a surrogate that is not one of a pair becomes \ufffd;
// - a container that opens deeper than kMaxDepth (counted from the document, with the
//   containers open where the mender starts) becomes null, with everything inside it. Inside
//   such a part only the text's frame is checked (strings end, brackets pair up): no reader of
//   Vestrel's looks that deep, and the parser's own reading is recursive, so that any depth it
//   were given could overflow its stack.
// Everything else goes through unchanged, malformed text included, for the parser to refuse.
class TextMender {
 public:
  // Within the parser's limit of 32 (parse_options::max_depth), with room for a reader's primes.
  static constexpr std::size_t kMaxDepth = 24;

  explicit TextMender(std::size_t depth = 0) : depth_(depth) {}

  // Appends the mended text of `in`, the next piece, to `out`.
  void write(std::string_view in, std::string& out);
  // Whether any text was replaced so far (a deep part made null is not counted).
  bool mended() const { return mended_; }
  // The bytes written out so far, and whether the output up to `end` of them keeps the input's
  // offsets (nothing before it was replaced by text of another length).
  std::size_t written() const { return written_; }
  bool same_length_up_to(std::size_t end) const { return end <= first_change_; }
  // The bytes of the input so far that are not yet in the output (an escape or a sequence cut
  // by the end of a piece).
  std::size_t held() const { return high_.size() + held_.size() + (state_ == State::AfterHighSlash ? 1 : 0); }

 private:
  enum class State {
    Value,
    String,
    Escape,     // after a backslash
    Unicode,    // in the hex digits of \u
    AfterHigh,  // after a high surrogate's escape: a low one must follow
    AfterHighSlash,
    Utf8,  // inside a multi-byte sequence
    Skip,
    SkipString,
    SkipEscape,
    Broken,  // a skipped part's brackets do not pair up: the rest goes through as it is
  };
  void write_out(std::string_view in, std::string& out);
  void finish_escape(std::string& out);
  void replace(std::string& out, std::string_view with, std::size_t replaced);

  State state_ = State::Value;
  std::size_t depth_;
  bool mended_ = false;
  std::size_t written_ = 0;
  std::size_t first_change_ = static_cast<std::size_t>(-1);
  std::size_t out_start_ = 0;  // the size `out` had when write() began
  std::string held_;           // the escape being read, or the high surrogate's escape that waits
  std::string high_;           // that high surrogate's escape
  unsigned code_ = 0;          // the \u escape's value so far
  int digits_ = 0;             // its hex digits so far
  int need_ = 0;               // continuation bytes a UTF-8 sequence still needs
  unsigned char low_ = 0x80;   // the range of its next byte
  unsigned char high_byte_ = 0xBF;
  std::vector<bool> skipped_;  // the skipped part's open containers: true for an object
};

}  // namespace vestrel::nexrender::detail
