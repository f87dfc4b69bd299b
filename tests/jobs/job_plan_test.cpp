/*
 * Runs plan_jobs over workbooks built in memory and checks the jobs, their order and the log lines
 * of each step. The workbooks join the reference sheets to a Start sheet, either the shared
 * fixture or one with a few rows made for the case. A LogCapture has to exist before the call
 * whose lines it collects, and its filter string decides whether the debug lines appear. One test
 * also goes the longer way, through load_reference_tables, read_schedule and sort_jobs, and
 * compares the result with that of plan_jobs.
 */
#include "jobs/job_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/logging.hpp"
#include "fixture_schedule.hpp"
#include "jobs/reference_sheets.hpp"
#include "jobs/schedule.hpp"

namespace vestrel {
namespace {

using testing::Cells;

// Reduces the captured lines to the message texts of the vestrel::processor target, so the logo
// lookups, which log under vestrel::nexrender, don't disturb the expected lists.
std::vector<std::string> processor_messages(const log::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    if (line.find(" vestrel::processor] ") == std::string::npos) continue;
    // The text starts two characters after the first "] ", and the count leaves off the line's
    // last character, its line end. With "] " at position 30 of a 50-character line, the text is
    // the 17 characters from 32 to 48.
    out.push_back(line.substr(line.find("] ") + 2, line.size() - line.find("] ") - 3));
  }
  return out;
}

// The fixture has seven rows: one is not open and one of the six open rows has no league, which
// leaves five usable rows and 5 x 3 = 15 jobs. Three logos stay because Орёл, Сокол and Локомотив
// each stand in a cell as the bare name with the right sport. Зенит occurs only as "Зенит#x#300"
// and Unused in no row, so those two entries go.
TEST(PlanJobs, InfoLinesOfARun) {
  log::LogCapture capture("info");
  const auto plan = plan_jobs(testing::fixture_workbook());
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->jobs.size(), 15u);
  EXPECT_EQ(plan->specs.size(), 5u);  // one per usable row, shared by its three jobs
  EXPECT_EQ(processor_messages(capture), (std::vector<std::string>{
                                             "Preparing Nexrender jobs...",
                                             "Loaded 2 sport packs",
                                             "Loaded 5 team logos",
                                             "Loaded 2 channel logos",
                                             "Found 6 active rows (STATE='FALSE') out of 7 total",
                                             "Retained 3 used team logos (cleaned up 2 unused)",
                                             "Generated 15 total jobs (including variants)",
                                             "Jobs sorted by date and time (earliest first)",
                                         }));
  // Lookups happen for usable rows only while debug is off, the empty TEAM B cell included.
  const auto messages = capture.messages();
  // The one-team row "Без оформления" has no TEAM B cell and is still looked up with an empty
  // name.
  EXPECT_EQ(std::ranges::count(messages, "No logo found for team='', sport='Без оформления'"), 1);
  EXPECT_EQ(std::ranges::count(messages, "No logo found for team='Нет лиги', sport='Хоккей'"), 0);
  EXPECT_TRUE(
      std::ranges::none_of(messages, [](const auto& m) { return m.find("MISSING") != std::string::npos; }));
}

// With debug on, the open row without a league is looked up too, so "Нет лиги" joins the missing
// teams although it makes no job. Empty TEAM B cells are not counted.
TEST(PlanJobs, DebugAddsTheMissingLogoSummaryAndTheFirstTenJobs) {
  log::LogCapture capture("info,vestrel::processor=debug");
  ASSERT_TRUE(plan_jobs(testing::fixture_workbook()).has_value());
  const auto messages = processor_messages(capture);
  const auto summary = std::ranges::find(messages, "=== MISSING LOGOS SUMMARY ===");
  ASSERT_NE(summary, messages.end());
  // The teams follow row order and show the raw cell, as "#1#120" does. Орёл is listed because its
  // row has the sport "Без оформления", for which the sheet holds no logo.
  EXPECT_EQ(std::vector<std::string>(summary, summary + 5),
            (std::vector<std::string>{
                "=== MISSING LOGOS SUMMARY ===",
                "Total unique teams missing logos: 4",
                R"(Sports involved: {"Без оформления", "Футбол", "Хоккей"})",
                R"(Missing teams (first 20): ["Орёл", "Спартак Москва", "#1#120", "Нет лиги"])",
                "==============================",
            }));
  const auto sorted = std::ranges::find(messages, "Jobs sorted by date and time (earliest first)");
  // The heading and ten job lines must be there before sorted[1] to sorted[10] are read.
  ASSERT_GE(messages.end() - sorted, 11);
  // The cell "31.02.2026" is no real date, so the job gets 2000-01-01. The time "0.75" has no
  // colon, so it is the hours as a whole and the minutes become "00". As text it sorts ahead of
  // "9:05", the time of the other row without a date.
  EXPECT_EQ(
      sorted[1],
      R"(  1: 2000-01-01 0.75:00 - 20000101_Futbol_Liga-"Zvyozd"-1_Zenit_Neizvestnyy-kanal (variant: 0))");
  EXPECT_EQ(sorted[7], "  7: 2026-03-05 18:30 - 20260305_Hokkey_Kubok_Oryol_Sokol_Sport-1 (variant: 0)");
  EXPECT_EQ(sorted[8], "  8: 2026-03-05 18:30 - 20260305_Kubok_Oryol_Sport-1 (variant: 0)");
  // Two rows share this date and time: both base jobs come first, then the Today jobs, again in
  // row order.
  EXPECT_EQ(sorted[9],
            "  9: 2026-03-05 18:30 - 20260305_Hokkey_Kubok_Oryol_Sokol_Sport-1_Today (variant: 1)");
  EXPECT_EQ(sorted[10].substr(0, 5), "  10:");
  // Fifteen jobs exist, but nothing follows the tenth line.
  EXPECT_EQ(sorted + 11, messages.end());
}

// The total counts all 25 teams while the list stops after 20.
TEST(PlanJobs, MissingTeamsListShowsTwentyOfMany) {
  auto tables = testing::reference_sheets();
  std::vector<Cells> rows;
  for (int i = 1; i <= 25; ++i) {
    rows.push_back({{"STATE", "FALSE"},
                    {"DATA", "05.03.2026"},
                    {"TIME", "18:30"},
                    {"SPORT", "Хоккей"},
                    {"LEAGUE", "Кубок"},
                    {"TEAM A", "Команда " + std::to_string(i)}});
  }
  tables.push_back(testing::start_sheet(rows));
  log::LogCapture capture("info,vestrel::processor=debug");
  ASSERT_TRUE(plan_jobs(tables).has_value());
  const auto messages = processor_messages(capture);
  EXPECT_EQ(std::ranges::count(messages, "Total unique teams missing logos: 25"), 1);
  const auto list =
      std::ranges::find_if(messages, [](const auto& m) { return m.starts_with("Missing teams"); });
  ASSERT_NE(list, messages.end());
  // Twenty quoted names have two quotation marks each, so 40 in all.
  EXPECT_EQ(std::ranges::count(*list, '"'), 40);
  // The names keep row order. Sorted as text ("1", "10" to "19", "2", "20" to "25", "3", "4") the
  // twentieth would be "Команда 4".
  EXPECT_TRUE(list->ends_with(R"("Команда 20"])")) << *list;
}

// A lower-case "false" and a row without a STATE cell are both not open. The plan is then an empty
// list and not an error, and with no team in use all five logos are dropped.
TEST(PlanJobs, NoOpenRowsStillReportsEveryStep) {
  auto tables = testing::reference_sheets();
  tables.push_back(testing::start_sheet({
      {{"STATE", "false"},
       {"DATA", "05.03.2026"},
       {"TIME", "18:30"},
       {"SPORT", "Хоккей"},
       {"LEAGUE", "Кубок"}},
      {{"DATA", "05.03.2026"}, {"TIME", "18:30"}, {"SPORT", "Хоккей"}, {"LEAGUE", "Кубок"}},
  }));
  log::LogCapture capture("info");
  const auto plan = plan_jobs(tables);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->jobs.empty());
  const auto messages = processor_messages(capture);
  // The first four messages come from loading the reference sheets, so the comparison starts at
  // the fifth.
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 4, messages.end()),
            (std::vector<std::string>{"Found 0 active rows (STATE='FALSE') out of 2 total",
                                      "Retained 0 used team logos (cleaned up 5 unused)",
                                      "Generated 0 total jobs (including variants)",
                                      "Jobs sorted by date and time (earliest first)"}));
}

// plan_jobs builds the jobs straight in submission order; that order must be the one sort_jobs
// gives the row-order list, ties between rows with the same date and time text included.
TEST(PlanJobs, OrderEqualsSortingTheRowOrderList) {
  auto tables = testing::reference_sheets();
  // The rows differ in date, time and TEAM A only; TEAM B and CHANEL are left out.
  const auto row = [](const char* data, const char* time, const char* team) {
    return Cells{{"STATE", "FALSE"},  {"DATA", data},      {"TIME", time},
                 {"SPORT", "Хоккей"}, {"LEAGUE", "Кубок"}, {"TEAM A", team}};
  };
  // The row "5.3.2026", "18:30:00" reads as the same day, hours and minutes as "05.03.2026",
  // "18:30", so it has to tie with those rows and keep its place among them.
  tables.push_back(testing::start_sheet({
      row("06.03.2026", "10:00", "later day"),
      row("05.03.2026", "18:30", "first of a slot"),
      row("05.03.2026", "9:05", "text order puts 9 after 1"),
      row("05.03.2026", "18:30", "second of the slot"),
      row("5.3.2026", "18:30:00", "the slot in other words"),
      row("not a date", "23:00", "no date"),
      row("05.03.2026", "18:3", "prefix first"),
      row("05.03.2026", "18:30", "third of the slot"),
      row("not a date", "23:00", "no date either"),
  }));
  log::LogCapture quiet("off");
  const auto planned = plan_jobs(tables);
  // The second way to the list: the rows are read in sheet order and sorted afterwards.
  auto refs = load_reference_tables(tables);
  ASSERT_TRUE(refs.has_value());
  auto schedule = read_schedule(tables, *refs);
  ASSERT_TRUE(planned.has_value() && schedule.has_value());
  sort_jobs(schedule->plan.jobs);
  // TEAM A is part of the output name and differs in each row, and the Today and Tomorrow jobs add
  // their suffix, so equal name lists mean equal job order.
  const auto names = [](const std::vector<nexrender::RenderJob>& jobs) {
    std::vector<std::string> out;
    for (const auto& job : jobs) out.push_back(job.output_name());
    return out;
  };
  const auto& jobs = planned->jobs;
  ASSERT_EQ(jobs.size(), 27u);
  EXPECT_EQ(names(jobs), names(schedule->plan.jobs));
  // Both rows without a date share 2000-01-01 and 23:00. Their two base jobs take places 0 and 1,
  // which puts the first Today job at place 2.
  EXPECT_EQ(jobs[0].spec->team_a, "no date");
  EXPECT_EQ(jobs[1].spec->team_a, "no date either");
  EXPECT_EQ(jobs[2].variant, nexrender::JobVariant::today);
}

// The reference sheets are loaded before the Start sheet is looked for, so their lines are in the
// log although the call fails.
TEST(PlanJobs, WithoutAStartSheetNothingIsPlanned) {
  log::LogCapture capture("info");
  const auto jobs = plan_jobs(testing::reference_sheets());
  ASSERT_FALSE(jobs.has_value());
  EXPECT_EQ(jobs.error().message(), "Sheet 'Start' not found");
  EXPECT_EQ(processor_messages(capture).back(), "Loaded 2 channel logos");
}

// The row's date and time are the same for all three jobs, so the variant alone decides their
// order.
TEST(PlanJobs, OneRowGivesBaseTodayTomorrowThatDifferOnlyInTheirVariantFields) {
  auto tables = testing::reference_sheets();
  tables.push_back(testing::start_sheet({{{"STATE", "FALSE"},
                                          {"DATA", "05.03.2030"},
                                          {"TIME", "18:30"},
                                          {"SPORT", "Хоккей"},
                                          {"LEAGUE", "Кубок"},
                                          {"TEAM A", "Орёл"}}}));
  log::LogCapture quiet("off");
  const auto plan = plan_jobs(tables);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->jobs.size(), 3u);
  const struct {
    const char* date_text;
    const char* name;
  } expected[] = {{"5 марта", "20300305_Hokkey_Kubok_Oryol"},
                  {"сегодня", "20300305_Hokkey_Kubok_Oryol_Today"},
                  {"завтра", "20300305_Hokkey_Kubok_Oryol_Tomorrow"}};
  // The index serves as place in the plan, row of the expected table and numeric value of the
  // variant, so base, today and tomorrow must stay 0, 1 and 2.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto& job = plan->jobs[i];
    EXPECT_EQ(static_cast<unsigned>(job.variant), i);
    EXPECT_EQ(job.date_text(), expected[i].date_text);
    EXPECT_EQ(job.output_name(), expected[i].name);
    // The three share the row's one JobSpec.
    EXPECT_EQ(job.spec, &plan->specs.at(0));
    EXPECT_EQ(job.spec->team_a_logo_url, "file://volume1/logos/oryol.png");
    EXPECT_EQ(job.spec->sport_pack_url, "file://nas/packs/hockey.mov");
    EXPECT_EQ(job.spec->time_text, "18:30");
    EXPECT_TRUE(job.spec->team_b.empty());
  }
}

}  // namespace
}  // namespace vestrel
