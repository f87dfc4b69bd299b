#include "core/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestrel {
namespace {

// Header names, schemes and switch words fold A to Z only: a byte of UTF-8 is never a letter,
// and the letters next to the range ('@', '[', '`', '{') stay what they are.
TEST(Ascii, CaseFoldingTouchesAToZOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string lowered;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"mixed", "Content-TYPE", "content-type"},
      {"edges of the range", "@AZ[`az{", "@az[`az{"},
      {"digits and signs", "X-1_2.3", "x-1_2.3"},
      {"UTF-8 left whole", "\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
      {"high bytes not folded", "\xC0\xDA", "\xC0\xDA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascii::lower(c.text), c.lowered);
    EXPECT_TRUE(ascii::iequals(c.text, c.lowered));
    EXPECT_TRUE(ascii::istarts_with(c.text, c.lowered));
  }
}

TEST(Ascii, ComparesIgnoringCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    bool a_starts_with_b;
  };
  const std::vector<Case> cases = {
      {"Basic", "basic", true, true},
      {"BASIC", "Basic", true, true},
      {"Basic", "Basi", false, true},
      {"Basi", "Basic", false, false},
      {"bytes=0-1", "BYTES=", false, true},
      {"", "", true, true},
      {"x", "", false, true},
      {"[", "{", false, false},                // 0x5B and 0x7B differ by the case bit, and are no letters
      {"\xC3\xA9", "\xC3\x89", false, false},  // é and É: not ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(ascii::iequals(c.a, c.b), c.equal);
    EXPECT_EQ(ascii::iequals(c.b, c.a), c.equal);
    EXPECT_EQ(ascii::istarts_with(c.a, c.b), c.a_starts_with_b);
  }
}

TEST(Ascii, TrimsBlanksAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string blanks;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"nothing to trim", "a b", " \t", "a b"},
      {"spaces and tabs", " \t a\tb \t ", " \t", "a\tb"},
      {"only blanks", " \t ", " \t", ""},
      {"empty", "", " \t", ""},
      {"line breaks kept by default", "\r\na\r\n", " \t", "\r\na\r\n"},
      {"line breaks when asked", " \r\na=b\n ", " \t\r\n", "a=b"},
      {"no-break space is not ASCII", "\xC2\xA0x", " \t", "\xC2\xA0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascii::trim(c.text, c.blanks), c.trimmed);
  }
  EXPECT_EQ(ascii::trim(" \tvalue\t "), "value");
}

}  // namespace
}  // namespace vestrel
