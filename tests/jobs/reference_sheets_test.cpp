/*
 * Checks how the SPORT, TEAMS and CHANELL sheets become lookup tables. MatchingColumns picks a
 * row's cell by a loose header match that relies on unicode_lower, and load_reference_tables reads
 * the three sheets in a fixed order, logging a line after each. The load tests start from the
 * shared reference sheets and change one of them, so the expected counts depend on the rows of
 * that fixture.
 */
#include "jobs/reference_sheets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/logging.hpp"
#include "fixture_schedule.hpp"

namespace vestrel {
namespace {

using testing::make_table;

// A column whose header equals the name is tried first, then those that contain it, from left to
// right, until one has a cell in the row. In the last case the exact header "LINK" has no cell, so
// the search moves on to "Logo link".
TEST(MatchingColumns, ExactHeaderFirstThenCaseInsensitiveContainment) {
  const struct {
    const char* name;
    std::vector<std::string> headers;
    testing::Cells row;
    const char* column;
    const char* expected;  // nullptr: none
  } cases[] = {
      {"exact wins over containment",
       {"Team name", "TEAM"},
       {{"Team name", "a"}, {"TEAM", "b"}},
       "TEAM",
       "b"},
      {"containment, any case", {"Logo link"}, {{"Logo link", "x.png"}}, "LINK", "x.png"},
      {"Cyrillic lower case", {"КОМАНДА"}, {{"КОМАНДА", "Орёл"}}, "Команда", "Орёл"},
      {"leftmost matching column",
       {"Team name", "Team logo"},
       {{"Team logo", "l"}, {"Team name", "n"}},
       "TEAM",
       "n"},
      {"empty cells are skipped", {"Team name", "Team logo"}, {{"Team logo", "l"}}, "TEAM", "l"},
      {"empty name matches any header", {"A", "B"}, {{"B", "b"}}, "", "b"},
      {"no match", {"Sport"}, {{"Sport", "x"}}, "TEAM", nullptr},
      {"a column that only a row brings still counts", {}, {{"Logo link", "x.png"}}, "LINK", "x.png"},
      {"a repeated header: the row's right-hand cell",
       {"Logo link", "LINK", "Logo link"},
       {{"Logo link", "left"}, {"Logo link", "right"}},
       "LINK",
       "right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SheetTable table = make_table("TEAMS", c.headers, {c.row});
    // The MatchingColumns object ends with this statement while the view is read below, so the
    // view must refer to text that outlives it.
    const std::string_view found = MatchingColumns(table, c.column).find(table.rows.at(0));
    EXPECT_EQ(found, c.expected == nullptr ? "" : c.expected);
  }
}

TEST(UnicodeLower, FullMappingOverUtf8) {
  EXPECT_EQ(unicode_lower("TEAM Logo ÀÉÎ ЁЖЯ ΣΩ Ա ＡＢ"), "team logo àéî ёжя σω ա ａｂ");
  // One letter becomes two code points, i and a combining dot, so the result can be longer in
  // bytes than the input.
  EXPECT_EQ(unicode_lower("İ"), "i\xCC\x87");
  EXPECT_EQ(unicode_lower("A\xFF\xD0"), "a\xFF\xD0");  // broken bytes pass unchanged
}

// The opening line comes first and each loaded sheet adds one. Without TEAMS that makes two lines:
// the opening line and the sport packs.
TEST(LoadReferenceTables, AMissingSheetEndsTheLoadAfterTheEarlierLines) {
  const struct {
    const char* name;
    const char* dropped;
    std::string error;
    std::size_t lines_before;
  } cases[] = {
      {"no SPORT", "SPORT", "Sheet 'SPORT' not found", 1},
      {"no TEAMS", "TEAMS", "Sheet 'TEAMS' not found", 2},
      {"no CHANELL", "CHANELL", "Sheet 'CHANELL' not found", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tables = testing::reference_sheets();
    // A near-miss name does not count.
    std::ranges::find(tables, c.dropped, &SheetTable::name)->name += " ";
    log::LogCapture capture("info");
    const auto refs = load_reference_tables(tables);
    ASSERT_FALSE(refs.has_value());
    EXPECT_EQ(refs.error().message(), c.error);
    EXPECT_EQ(capture.messages().size(), c.lines_before);
  }
}

TEST(LoadReferenceTables, LoadsTheThreeTablesAndLogsTheirSizes) {
  auto tables = testing::reference_sheets();
  tables[0].add_row({{"SPORT", "Хоккей"}, {"LINK", "/packs/new-hockey.mov"}});  // later row wins
  tables[0].add_row({{"SPORT", "Теннис"}});                                     // no link: skipped
  log::LogCapture capture("info");
  const auto refs = load_reference_tables(tables);
  ASSERT_TRUE(refs.has_value());
  // SPORT now has four rows but still gives 2 packs: the second Хоккей row replaces the first and
  // Теннис has no link. This line therefore counts entries, unlike the one for TEAMS.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Preparing Nexrender jobs...", "Loaded 2 sport packs",
                                      "Loaded 5 team logos", "Loaded 2 channel logos"}));
  // The tables keep links as the sheet has them, without turning them into URLs.
  EXPECT_EQ(refs->sport_packs.at("Хоккей"), "/packs/new-hockey.mov");
  EXPECT_EQ(refs->team_logos.size(), 5u);
  EXPECT_EQ(refs->channel_logos.at("Матч ТВ"), "file:///logos/match.png");
}

// "Logo link" serves as the LINK column. A sheet without such a column is no error: the load
// succeeds with no logos.
TEST(LoadReferenceTables, TeamsSheetHeadersAreFoundByContainment) {
  const struct {
    const char* name;
    std::vector<std::string> headers;
    std::size_t entries;
  } cases[] = {
      {"Team, Sport, Logo link", {"Team", "Sport", "Logo link"}, 2},
      {"no link column", {"Team", "Sport"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tables = testing::reference_sheets();
    std::vector<testing::Cells> rows;
    for (const char* team : {"Орёл", "Сокол"}) {
      testing::Cells cells = {{c.headers[0], team}, {c.headers[1], "Хоккей"}};
      // Only the first case has a third header; in the second the rows carry no link at all.
      if (c.headers.size() > 2) cells.push_back({c.headers[2], "/logos/x.png"});
      rows.push_back(cells);
    }
    tables[1] = make_table("TEAMS", c.headers, rows);
    log::LogCapture capture("info");
    const auto refs = load_reference_tables(tables);
    ASSERT_TRUE(refs.has_value());
    EXPECT_EQ(refs->team_logos.size(), c.entries);
    // The line reports the sheet's rows, whatever was made of them.
    EXPECT_EQ(capture.messages().at(2), "Loaded 2 team logos");
  }
}

// The debug lines quote headers, sports and example teams in sheet order.
TEST(LoadReferenceTables, DebugLinesDescribeTheTeamsSheet) {
  auto tables = testing::reference_sheets();
  log::LogCapture capture("info,vestrel::processor=debug");
  ASSERT_TRUE(load_reference_tables(tables).has_value());
  const auto messages = capture.messages();
  const auto has = [&](const std::string& m) { return std::ranges::find(messages, m) != messages.end(); };
  EXPECT_TRUE(has("Processed SPORT sheet (2 rows)"));
  EXPECT_TRUE(has(R"(TEAMS headers: ["TEAM", "SPORT", "LINK"])"));
  EXPECT_TRUE(has(R"(Sports found in TEAMS sheet: {"Хоккей", "Футбол"})"));
  EXPECT_TRUE(has(R"(  TEAMS examples for 'Хоккей': ["Орёл", "Сокол"])"));
  EXPECT_TRUE(has(R"(  TEAMS examples for 'Футбол': ["Зенит", "Локомотив", "Unused"])"));
  const auto rows =
      std::ranges::count_if(messages, [](const std::string& m) { return m.starts_with("TEAMS row "); });
  // The sheet has five rows, but only three are written out.
  EXPECT_EQ(rows, 3);
  EXPECT_TRUE(std::ranges::any_of(messages, [](const std::string& m) {
    // Only the start and one cell are compared, which leaves the order of the cells open.
    return m.starts_with("TEAMS row 0: {") && m.find(R"("TEAM": "Орёл")") != std::string::npos;
  }));
  EXPECT_TRUE(std::ranges::any_of(messages,
                                  [](const std::string& m) { return m.starts_with("Channels loaded: ["); }));

  // The same load at info level gives just the opening line and three "Loaded" lines.
  log::LogCapture quiet("info");
  ASSERT_TRUE(load_reference_tables(tables).has_value());
  EXPECT_EQ(quiet.messages().size(), 4u);
}

}  // namespace
}  // namespace vestrel
