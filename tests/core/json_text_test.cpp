#include "core/json_text.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <string>

namespace vestrel {
namespace {

// The literal Boost.JSON writes for the same text, which readers of both must see alike.
std::string serialized(const std::string& text) {
  return boost::json::serialize(boost::json::string(text));
}

TEST(JsonText, EscapesLikeBoostJsonWhereverTheByteFalls) {
  // The writers test and copy plain bytes in blocks and words, so a byte to escape is tried at
  // every position of texts shorter and longer than a block, and next to multi-byte characters.
  for (const std::string special : {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x80\xa8"}) {
    for (std::size_t length = 1; length <= 40; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text.replace(at, 1, special);
        std::string out = "x";
        append_json_string(out, text);
        ASSERT_EQ(out, "x" + serialized(text)) << "length " << length << ", at " << at;
        std::string written(json_string_room(text.size()), '\0');
        written.resize(static_cast<std::size_t>(write_json_string(written.data(), text) - written.data()));
        ASSERT_EQ(written, serialized(text)) << "written, length " << length << ", at " << at;
      }
    }
  }
  std::string out;
  append_json_string(out, "");
  EXPECT_EQ(out, "\"\"");
  char written[2];
  EXPECT_EQ(std::string(written, write_json_string(written, "")), "\"\"");
}

}  // namespace
}  // namespace vestrel
