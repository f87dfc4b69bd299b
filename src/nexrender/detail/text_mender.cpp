#include "nexrender/detail/text_mender.hpp"

namespace vestrel::nexrender::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEscapedReplacement = "\\ufffd";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The end of the run from `i` of bytes that need no look in the state the run is in.
std::size_t run_end(std::string_view in, std::size_t i, std::string_view special) {
  const auto found = in.find_first_of(special, i);
  return found == std::string_view::npos ? in.size() : found;
}

constexpr std::string_view kValueSpecial = "\"{}[]";
constexpr std::string_view kSkipSpecial = "\"{}[]";
constexpr std::string_view kSkipStringSpecial = "\"\\";

// Stops at a quote, a backslash or a byte from 0x80 up, so that plain ASCII is copied in one go;
// control characters pass through with it.
std::size_t string_run_end(std::string_view in, std::size_t i) {
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == '"' || c == '\\' || c >= 0x80) break;
    ++i;
  }
  return i;
}

}  // namespace

void TextMender::replace(std::string& out, std::string_view with, std::size_t replaced) {
  if (with.size() != replaced && first_change_ == static_cast<std::size_t>(-1)) {
    // written_ is the total before this write(), so the call's own output is added: with 100 bytes
    // written earlier, out_start_ at 40 and out.size() at 45, the change is at 105.
    first_change_ = written_ + (out.size() - out_start_);
  }
  out.append(with);
  if (with != "null") mended_ = true;
}

void TextMender::finish_escape(std::string& out) {
  const bool high = code_ >= 0xD800 && code_ <= 0xDBFF;
  const bool low = code_ >= 0xDC00 && code_ <= 0xDFFF;
  state_ = State::String;
  if (!high_.empty()) {
    if (low) {
      out += high_;
      out += held_;
      high_.clear();
      held_.clear();
      return;
    }
    // The waiting surrogate is settled before the new escape is looked at, since that one may be a
    // high surrogate too and need high_ for itself.
    replace(out, kEscapedReplacement, high_.size());
    high_.clear();
  }
  if (high) {
    high_ = held_;
    state_ = State::AfterHigh;
  } else if (low) {
    replace(out, kEscapedReplacement, held_.size());
  } else {
    out += held_;
  }
  held_.clear();
}

void TextMender::write(std::string_view in, std::string& out) {
  out_start_ = out.size();
  write_out(in, out);
  written_ += out.size() - out_start_;
}

// A branch that leaves `i` alone hands the same byte to the state it switches to, which consumes
// it, so the loop cannot stall. A `break` leaves only the switch.
void TextMender::write_out(std::string_view in, std::string& out) {
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    switch (state_) {
      case State::Value: {
        const std::size_t j = run_end(in, i, kValueSpecial);
        out.append(in.substr(i, j - i));
        i = j;
        if (i == in.size()) break;
        const char s = in[i++];
        if (s == '"') {
          out += s;
          state_ = State::String;
        } else if (s == '{' || s == '[') {
          // Started at depth 0, the mender lets 24 containers be open and makes the 25th null.
          // depth_ is not raised for that one, because its closing bracket is read in State::Skip,
          // which does not lower depth_.
          if (depth_ >= kMaxDepth) {
            replace(out, "null", 2);  // 2: not the same length, whatever the part's
            skipped_.assign(1, s == '{');
            state_ = State::Skip;
          } else {
            ++depth_;
            out += s;
          }
        } else {
          // Without the test a stray closing bracket would wrap the unsigned depth_ to a huge
          // value, and every container after it would become null.
          if (depth_ > 0) --depth_;
          out += s;
        }
        break;
      }
      case State::String: {
        const std::size_t j = string_run_end(in, i);
        out.append(in.substr(i, j - i));
        i = j;
        if (i == in.size()) break;
        const auto b = static_cast<unsigned char>(in[i++]);
        if (b == '"') {
          out += '"';
          state_ = State::Value;
          break;
        }
        if (b == '\\') {
          held_ = "\\";
          state_ = State::Escape;
          break;
        }
        // The first byte of a sequence, and the range of the byte after it (Unicode's table of
        // well-formed sequences).
        low_ = 0x80;
        high_byte_ = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
          need_ = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
          need_ = 2;
          // The raised lower bounds (0xE0, 0xF0) shut out overlong forms; the lowered upper ones
          // shut out surrogates (0xED) and values past U+10FFFF (0xF4).
          if (b == 0xE0) low_ = 0xA0;
          if (b == 0xED) high_byte_ = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
          need_ = 3;
          if (b == 0xF0) low_ = 0x90;
          if (b == 0xF4) high_byte_ = 0x8F;
        } else {
          // No sequence starts with a continuation byte, 0xC0, 0xC1 or 0xF5 and up, so such a byte
          // is replaced alone.
          replace(out, kReplacement, 1);
          break;
        }
        held_.assign(1, static_cast<char>(b));
        state_ = State::Utf8;
        break;
      }
      case State::Utf8: {
        const auto b = static_cast<unsigned char>(c);
        if (b < low_ || b > high_byte_) {
          // The bytes so far are one ill-formed part; this one is read again as it stands.
          replace(out, kReplacement, held_.size());
          held_.clear();
          state_ = State::String;
          break;
        }
        held_ += c;
        ++i;
        // The narrowed range holds for the second byte only; later ones may be any continuation
        // byte.
        low_ = 0x80;
        high_byte_ = 0xBF;
        if (--need_ == 0) {
          out += held_;
          held_.clear();
          state_ = State::String;
        }
        break;
      }
      case State::Escape:
        ++i;
        if (c == 'u') {
          held_ += 'u';
          code_ = 0;
          digits_ = 0;
          state_ = State::Unicode;
        } else {
          // Whatever follows the backslash is copied, a quote included, so that \" does not end
          // the string.
          out += held_;
          out += c;
          held_.clear();
          state_ = State::String;
        }
        break;
      case State::Unicode: {
        const int digit = hex_digit(c);
        if (digit < 0) {
          // A malformed escape goes through for the parser to refuse; a high surrogate that
          // waited for it stands alone.
          if (!high_.empty()) {
            replace(out, kEscapedReplacement, high_.size());
            high_.clear();
          }
          out += held_;
          held_.clear();
          state_ = State::String;
          break;
        }
        ++i;
        held_ += c;
        code_ = code_ * 16 + static_cast<unsigned>(digit);
        if (++digits_ == 4) finish_escape(out);
        break;
      }
      case State::AfterHigh:
        if (c == '\\') {
          ++i;
          state_ = State::AfterHighSlash;
        } else {
          // The byte is not consumed: if it is a quote, State::String must still see it to end the
          // string.
          replace(out, kEscapedReplacement, high_.size());
          high_.clear();
          state_ = State::String;
        }
        break;
      case State::AfterHighSlash:
        if (c == 'u') {
          ++i;
          held_ = "\\u";
          code_ = 0;
          digits_ = 0;
          state_ = State::Unicode;
        } else {
          replace(out, kEscapedReplacement, high_.size());
          high_.clear();
          held_ = "\\";
          state_ = State::Escape;
        }
        break;
      // Nothing is written while skipping, so ill-formed bytes in here do not set mended_.
      // skipped_ has at least one entry throughout, since the state is left as the last one is
      // popped; back() relies on that.
      case State::Skip: {
        i = run_end(in, i, kSkipSpecial);
        if (i == in.size()) break;
        const char s = in[i++];
        if (s == '"') {
          state_ = State::SkipString;
        } else if (s == '{' || s == '[') {
          skipped_.push_back(s == '{');
        } else if (skipped_.back() != (s == '}')) {
          out += '#';  // what no parser takes: the part is not JSON
          state_ = State::Broken;
        } else {
          skipped_.pop_back();
          if (skipped_.empty()) {
            skipped_.shrink_to_fit();
            state_ = State::Value;
          }
        }
        break;
      }
      case State::SkipString:
        // Strings are followed even in a skipped part, because a bracket inside one must not count
        // as a container's.
        i = run_end(in, i, kSkipStringSpecial);
        if (i == in.size()) break;
        state_ = in[i++] == '"' ? State::Skip : State::SkipEscape;
        break;
      case State::SkipEscape:
        ++i;
        state_ = State::SkipString;
        break;
      case State::Broken:
        out.append(in.substr(i));
        i = in.size();
        break;
    }
  }
}

}  // namespace vestrel::nexrender::detail
