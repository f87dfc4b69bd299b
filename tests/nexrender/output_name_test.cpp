// The name of a job's output file from its output path: the final component by Windows path
// rules, which also cover POSIX paths.
#include <gtest/gtest.h>

#include "nexrender/output_name.hpp"

namespace vestrel {
namespace {

TEST(FinalPathComponent, FollowsWindowsPathRules) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {R"(D:\renders\out\match.mp4)", "match.mp4"},
      {R"(D:\renders\out\)", "out"},
      {R"(C:\renders\)", "renders"},
      {R"(D:\)", R"(D:\)"},
      {"D:", "D:"},
      {"D:match.mp4", "match.mp4"},
      {"..", ".."},
      {R"(D:\renders\..)", R"(D:\renders\..)"},
      {R"(D:\renders\..\out.mp4)", "out.mp4"},
      {R"(D:\renders\.\)", "renders"},
      {R"(D:/renders\\out//)", "out"},
      {"/srv/renders/match.mp4", "match.mp4"},
      {"/", "/"},
      {".", "."},
      {"", ""},
      {"match.mp4", "match.mp4"},
      {R"(\\nas\share\renders\match.mp4)", "match.mp4"},
      {R"(\\nas\share\)", R"(\\nas\share\)"},
      {"//nas/share", "//nas/share"},
      {R"(\\?\D:\renders\match.mp4)", "match.mp4"},
      {R"(\\?\UNC\nas\share)", R"(\\?\UNC\nas\share)"},
      {R"(\\.\COM1)", R"(\\.\COM1)"},
      {"1:\\x", "x"},  // not a drive letter: "1:" is an ordinary component
      {"1:", "1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(final_path_component(c.path), c.expected);
  }
}

}  // namespace
}  // namespace vestrel
