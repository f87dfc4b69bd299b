/*
 * Covers two small text conversions for schedule cells: to_file_url makes a URL from a stored
 * path, and split_team_cell cuts a team cell at its '#' signs.
 */
#include <gtest/gtest.h>

#include "jobs/file_url.hpp"
#include "jobs/team_cell.hpp"

namespace vestrel {
namespace {

TEST(ToFileUrl, TurnsStoredPathsIntoUrls) {
  const struct {
    const char* path;
    const char* url;
  } cases[] = {
      {"", ""},
      {"smb://nas/media/logos/a.png", "file://nas/media/logos/a.png"},
      {"smb://nas\\media\\a.png", "file://nas/media/a.png"},
      {"\\\\nas\\media\\logos\\a.png", "file://nas/media/logos/a.png"},
      {"D:\\logos\\a.png", "file://D:/logos/a.png"},
      {"/volume1/logos/a.png", "file://volume1/logos/a.png"},
      {"///volume1/a.png", "file://volume1/a.png"},
      {"logos/Спорт 1.png", "file://logos/Спорт 1.png"},
      {"http://cdn/a.png", "http://cdn/a.png"},
      {"https://cdn/a\\b.png", "https://cdn/a\\b.png"},
      {"file:///volume1/a.png", "file:///volume1/a.png"},
      // Scheme tests are case-sensitive: an upper-case scheme is an ordinary relative path.
      {"SMB://srv/x.png", "file://SMB://srv/x.png"},
      {"/", "file://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(to_file_url(c.path), c.url);
  }
}

// A missing third part gives no size, but "Орёл##" has one that is empty, so the size is "" and
// not nullopt. Blanks are kept in both parts.
TEST(SplitTeamCell, FirstPartIsShownThirdPartIsTheLogoSize) {
  const struct {
    const char* cell;
    const char* display;
    std::optional<std::string> size;
  } cases[] = {
      {"Орёл", "Орёл", std::nullopt},
      {"Орёл#x#250", "Орёл", "250"},
      {"Орёл#2", "Орёл", std::nullopt},
      {"Орёл##", "Орёл", ""},
      {"Орёл#a#250#b#c", "Орёл", "250"},
      {"Орёл #1# 250 ", "Орёл ", " 250 "},
      {"#1#120", "", "120"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    const auto cell = split_team_cell(c.cell);
    EXPECT_EQ(cell.display, c.display);
    EXPECT_EQ(cell.logo_size, c.size);
  }
}

}  // namespace
}  // namespace vestrel
