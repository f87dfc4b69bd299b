#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestrel {
namespace {

// Each length of encoding at both of its ends, the code points around the surrogates, and the
// last one there is.
TEST(Utf8, EncodesAndDecodesEveryLength) {
  struct Case {
    char32_t code_point;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x416, "\xD0\x96"},  // Ж
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.code_point));
    std::string appended = "x";
    utf8::append(appended, c.code_point);
    EXPECT_EQ(appended, "x" + c.bytes);
    char written[4];
    EXPECT_EQ(std::string(written, utf8::encode(written, c.code_point)), c.bytes);

    const std::string text = c.bytes + "z";
    char32_t decoded = 0;
    EXPECT_EQ(utf8::decode(text, 0, decoded), c.bytes.size());
    EXPECT_EQ(decoded, c.code_point);
    EXPECT_TRUE(utf8::valid(c.bytes));
  }
}

// What is not well-formed UTF-8 decodes to nothing, wherever the text ends.
TEST(Utf8, RefusesWhatIsNotWellFormed) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"lone continuation byte", "\x80"},
      {"overlong two bytes", "\xC0\xAF"},
      {"overlong two bytes, C1", "\xC1\xBF"},
      {"overlong three bytes", "\xE0\x9F\xBF"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF"},
      {"surrogate, high", "\xED\xA0\x80"},
      {"surrogate, low", "\xED\xBF\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"lead byte FF", "\xFF"},
      {"cut short, two bytes", "\xD0"},
      {"cut short, three bytes", "\xE2\x82"},
      {"cut short, four bytes", "\xF0\x9F\x98"},
      {"continuation replaced by ASCII", "\xD0 "},
      {"continuation replaced by a lead byte", "\xE2\xD0\x96"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char32_t decoded = 0;
    EXPECT_EQ(utf8::decode(c.bytes, 0, decoded), 0u);
    EXPECT_FALSE(utf8::valid(c.bytes));
    EXPECT_FALSE(utf8::valid("ok " + c.bytes + " ok"));
  }
}

TEST(Utf8, DecodesAtAnOffset) {
  const std::string text = "a\xD0\x96\xE2\x82\xAC";
  char32_t c = 0;
  EXPECT_EQ(utf8::decode(text, 1, c), 2u);
  EXPECT_EQ(c, U'\x416');
  EXPECT_EQ(utf8::decode(text, 3, c), 3u);
  EXPECT_EQ(c, U'\x20AC');
  EXPECT_EQ(utf8::decode(text, 2, c), 0u);  // inside a character
  EXPECT_TRUE(utf8::valid(text));
  EXPECT_TRUE(utf8::valid(""));
}

}  // namespace
}  // namespace vestrel
