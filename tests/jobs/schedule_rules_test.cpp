/*
 * Checks the rules that turn the cells of a schedule row into a job's name, date and time, and the
 * order in which jobs are sorted. The functions are called directly with text, without a workbook,
 * and most tests walk through a table of cells and expected results. Malformed dates and times are
 * not errors here: they give fallback values, which then take part in naming and sorting like
 * others.
 */
#include <gtest/gtest.h>

#include "jobs/schedule.hpp"
#include "jobs/schedule_text.hpp"

namespace vestrel {
namespace {

using namespace std::chrono;
using nexrender::JobSpec;
using nexrender::JobVariant;

// The date given to a cell that can't be read as one; it sorts ahead of later real dates.
constexpr year_month_day kNoDate{year{2000}, January, day{1}};

// Empty parts are left out together with their underscore, but a league of dots is emptied only
// afterwards and leaves two underscores. The order of the steps matters too: "A ' B" first loses
// the apostrophe and then its two blanks become one dash, "A-B". Collapsing dashes first would
// leave "A--B".
TEST(MakeOutputName, JoinsTransliteratesAndCleansTheParts) {
  const year_month_day date{year{2026}, March, day{5}};
  const struct {
    const char* name;
    const char* sport;
    const char* league;
    const char* team_a;
    const char* team_b;
    const char* channel;
    const char* expected;
  } cases[] = {
      {"every part", "Хоккей", "Кубок", "Орёл", "Сокол", "Спорт 1",
       "20260305_Hokkey_Kubok_Oryol_Sokol_Sport-1"},
      {"sport left out, league dot dropped", "Без оформления", "Кубок.", "Орёл", "", "Спорт 1",
       "20260305_Kubok_Oryol_Sport-1"},
      {"empty sport and channel", "", "Кубок", "Орёл", "Сокол", "", "20260305_Kubok_Oryol_Sokol"},
      {"a league of dots keeps its place", "Хоккей", "...", "Орёл", "", "", "20260305_Hokkey__Oryol"},
      {"only trailing dots go", "Хоккей", "Лига.Европы..", "", "", "", "20260305_Hokkey_Liga.Evropy"},
      {"apostrophes go before dashes collapse", "Football", "A ' B", "D'Artagnan", "", "",
       "20260305_Football_A-B_DArtagnan"},
      {"blank runs become one dash, trimmed only at the ends of the name", "Хоккей", "Кубок", "Орёл", "",
       "  Спорт  1 ", "20260305_Hokkey_Kubok_Oryol_-Sport-1"},
      {"path separators become dashes", "Футбол", "Кубок 1/8", "..\\..\\Windows", "", "",
       "20260305_Futbol_Kubok-1-8_..-..-Windows"},
      {"soft and hard signs vanish", "Хоккей", "Подъём", "Ильич", "", "", "20260305_Hokkey_Podyom_Ilich"},
      {"other alphabets pass", "Футбол", "Ліга Її", "Ёжик", "", "", "20260305_Futbol_Lіga-Її_Yozhik"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make_output_name(date, c.sport, c.league, c.team_a, c.team_b, c.channel), c.expected);
  }
  EXPECT_EQ(make_output_name(kNoDate, "", "L", "", "", ""), "20000101_L");
  // A negative year's sign opens the name, where the '-' rules trim it.
  EXPECT_EQ(make_output_name(year{-5} / January / day{1}, "", "L", "", "", ""), "0050101_L");
  // The year has at least four places but is not cut to four, so 12345 stays whole in front of
  // "0305".
  EXPECT_EQ(make_output_name(year{12345} / March / day{5}, "", "L", "", "", ""), "123450305_L");
}

// Ъ and Ь become nothing, and a capital that turns into several letters keeps only the first one
// large. Й and Ы both give Y, and Е and Э both give E, so different words can end up with the same
// text.
TEST(Transliterate, ReplacesAllSixtySixLetters) {
  EXPECT_EQ(transliterate("АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"), "ABVGDEYoZhZIYKLMNOPRSTUFHTsChShSchYEYuYa");
  EXPECT_EQ(transliterate("абвгдеёжзийклмнопрстуфхцчшщъыьэюя"), "abvgdeyozhziyklmnoprstufhtschshschyeyuya");
  // Neighbours of the table in the same UTF-8 lead bytes, and broken sequences, pass unchanged.
  EXPECT_EQ(transliterate("Ѐ ѐ ї \xD0 x\xD1"), "Ѐ ѐ ї \xD0 x\xD1");
}

// The cell needs exactly three parts that form a real calendar day, so a final dot, a blank or
// 29.02.2025 is refused. A refused cell keeps its text and gets kNoDate. One plus sign is allowed
// in each part, a minus only in the year. The day 4294967301 is 2^32 + 5 and must not wrap round
// to 5.
TEST(ReadScheduleDate, DayMonthYearOrTheCellUnchanged) {
  const struct {
    const char* cell;
    year_month_day date;
    const char* text;
  } cases[] = {
      {"05.03.2026", {year{2026}, March, day{5}}, "5 марта"},
      {"5.3.2026", {year{2026}, March, day{5}}, "5 марта"},
      {"+5.+03.+2026", {year{2026}, March, day{5}}, "5 марта"},
      {"01.01.2026", {year{2026}, January, day{1}}, "1 января"},
      {"31.12.1899", {year{1899}, December, day{31}}, "31 декабря"},
      {"29.02.2024", {year{2024}, February, day{29}}, "29 февраля"},
      {"05.03.-1", {year{-1}, March, day{5}}, "5 марта"},
      {"29.02.2025", kNoDate, "29.02.2025"},
      {"31.02.2026", kNoDate, "31.02.2026"},
      {"00.03.2026", kNoDate, "00.03.2026"},
      {"05.13.2026", kNoDate, "05.13.2026"},
      {"05.03", kNoDate, "05.03"},
      {"05.03.2026.", kNoDate, "05.03.2026."},
      {" 5.03.2026", kNoDate, " 5.03.2026"},
      {"-5.03.2026", kNoDate, "-5.03.2026"},
      {"5.03.+-2026", kNoDate, "5.03.+-2026"},
      {"4294967301.03.2026", kNoDate, "4294967301.03.2026"},
      {"abc", kNoDate, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    const auto parsed = read_schedule_date(c.cell);
    EXPECT_EQ(parsed.date, c.date);
    EXPECT_EQ(parsed.text, c.text);
  }
}

// Both parts stay text and are not checked as numbers. A second colon ends the minutes; without
// any colon they become "00", but "18:" leaves them empty.
TEST(SplitTime, HoursAndMinutes) {
  const struct {
    const char* cell;
    const char* hours;
    const char* minutes;
  } cases[] = {
      {"18:30", "18", "30"},  {"18:30:00", "18", "30"}, {"1830", "1830", "00"},
      {"0.75", "0.75", "00"}, {"18:", "18", ""},        {":30", "", "30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    const auto time = split_time(c.cell);
    EXPECT_EQ(time.hours, c.hours);
    EXPECT_EQ(time.minutes, c.minutes);
  }
}

// Times compare as text, so "18:3" comes before "18:30" and "9:05" after both. The variant counts
// only between jobs with equal date and time: both base jobs, then both Today jobs, with row A
// ahead of row B each time.
TEST(SortJobs, DateThenTimeTextThenVariantKeepingRowOrder) {
  std::vector<JobSpec> specs;
  specs.reserve(16);  // the jobs point into it
  // Ten calls stay within the sixteen reserved places. Going beyond them would move the specs and
  // leave the earlier jobs with dangling pointers.
  const auto job = [&](year_month_day date, const char* time, JobVariant variant, const char* name) {
    JobSpec& spec = specs.emplace_back();
    spec.date = date;
    spec.time_text = time;
    spec.output_name = name;
    return nexrender::RenderJob(spec, variant);
  };
  const year_month_day march5{year{2026}, March, day{5}};
  const year_month_day march6{year{2026}, March, day{6}};
  std::vector<nexrender::RenderJob> jobs = {
      job(march6, "10:00", JobVariant::base, "later day"),
      job(march5, "18:30", JobVariant::base, "row A"),
      job(march5, "18:30", JobVariant::today, "row A today"),
      job(march5, "18:30", JobVariant::tomorrow, "row A tomorrow"),
      job(march5, "18:30", JobVariant::base, "row B"),
      job(march5, "18:30", JobVariant::today, "row B today"),
      job(march5, "18:30", JobVariant::tomorrow, "row B tomorrow"),
      job(march5, "9:05", JobVariant::base, "text order puts 9 after 1"),
      job(march5, "18:3", JobVariant::base, "prefix first"),
      job(kNoDate, "23:00", JobVariant::tomorrow, "no date"),
  };
  sort_jobs(jobs);
  std::vector<std::string> names;
  // Reads the name from the spec, because the job's own output_name() adds the variant's suffix.
  for (const auto& j : jobs) names.emplace_back(j.spec->output_name);
  // "no date" leads although it is a tomorrow job at 23:00, since the date outranks time and
  // variant.
  EXPECT_EQ(names, (std::vector<std::string>{"no date", "prefix first", "row A", "row B", "row A today",
                                             "row B today", "row A tomorrow", "row B tomorrow",
                                             "text order puts 9 after 1", "later day"}));
}

}  // namespace
}  // namespace vestrel
