// Percent-encoding for both peers: query values, a DSM file name and a render server job uid as
// one path segment. Each set of kept bytes is spelled out here, byte by byte, as each peer's
// requests have always carried it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/encoding.hpp"

namespace vestrel::http {
namespace {

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(PercentEncode, EncodesEveryByteButUnreservedOnes) {
  const std::vector<TextCase> cases = {
      {"unreserved stay", "AZaz09-._~", "AZaz09-._~"},
      {"query delimiters", "a&b=c+d", "a%26b%3Dc%2Bd"},
      {"percent and space", "100% sure", "100%25%20sure"},
      {"slash and colon", "/Team Folder:x", "%2FTeam%20Folder%3Ax"},
      {"non-ASCII bytes, upper-case hex", "Пароль é", "%D0%9F%D0%B0%D1%80%D0%BE%D0%BB%D1%8C%20%C3%A9"},
      {"controls and quote", std::string("\t\"\0", 3), "%09%22%00"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percent_encode(c.input), c.expected);
  }
}

constexpr std::string_view kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
constexpr std::string_view kPathKept =
    "!$&'()*+,-.0123456789:;=@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz|~";

// Each of the 256 bytes alone, after a letter so that a lone "." is not a segment of dots only.
TEST(PercentEncoding, EachByteIsKeptOrEscapedAsEachPeerHasIt) {
  struct Case {
    const char* name;
    std::string (*encode)(std::string_view);
    std::string_view kept;
  };
  const Case cases[] = {
      {"query value", [](std::string_view s) { return percent_encode(s); }, kUnreserved},
      {"job uid", [](std::string_view s) { return encode_path_segment(s, SegmentChars::Unreserved); },
       kUnreserved},
      {"file name", [](std::string_view s) { return encode_path_segment(s, SegmentChars::Path); }, kPathKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int byte = 0; byte < 256; ++byte) {
      const char ch = static_cast<char>(byte);
      const std::string expected =
          c.kept.find(ch) != std::string_view::npos ? std::string("a") + ch : fmt::format("a%{:02X}", byte);
      EXPECT_EQ(c.encode(std::string("a") + ch), expected) << "byte " << byte;
    }
  }
}

TEST(EncodePathSegment, OnlyAUidOfDotsAloneHasItsDotsEscaped) {
  struct Case {
    const char* segment;
    const char* uid;        // SegmentChars::Unreserved
    const char* file_name;  // SegmentChars::Path
  };
  const Case cases[] = {
      {"", "", ""},
      {".", "%2E", "."},
      {"..", "%2E%2E", ".."},
      {"...", "%2E%2E%2E", "..."},
      {"..a", "..a", "..a"},
      {"a..", "a..", "a.."},
      {"../../admin?x=1#y", "..%2F..%2Fadmin%3Fx%3D1%23y", "..%2F..%2Fadmin%3Fx=1%23y"},
      {"Ab-_~.9", "Ab-_~.9", "Ab-_~.9"},
      {"Weekly Schedule.xlsx", "Weekly%20Schedule.xlsx", "Weekly%20Schedule.xlsx"},
      {"матч", "%D0%BC%D0%B0%D1%82%D1%87", "%D0%BC%D0%B0%D1%82%D1%87"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(encode_path_segment(c.segment, SegmentChars::Unreserved), c.uid);
    EXPECT_EQ(encode_path_segment(c.segment, SegmentChars::Path), c.file_name);
  }
}

}  // namespace
}  // namespace vestrel::http
