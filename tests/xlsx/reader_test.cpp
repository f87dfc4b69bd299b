// The Office Open XML reader below the tables: value kinds and date styles, the inflation caps,
// files written by real producers, and every input that once broke it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sched.h>

#include <filesystem>
#include <functional>
#include <map>

#include "fuzz_inputs.hpp"
#include "jobs/workbook_tables.hpp"
#include "process.hpp"
#include "workbook_builder.hpp"
#include "xlsx/detail/background_inflate.hpp"
#include "xlsx/workbook.hpp"

namespace vestrel {
namespace {

struct Collected final : xlsx::CellSink {
  std::vector<xlsx::Cell> cells;
  std::vector<std::string> texts;
  void cell(const xlsx::Cell& cell) override {
    cells.push_back(cell);
    texts.emplace_back(cell.text);
  }
};

TEST(Reader, NumbersStyledAsDatesOrTimesAreDateTimes) {
  // One style per case; each cell of row 1 uses the style of its column.
  struct Case {
    const char* name;
    std::string format;  // built-in id as "#14", or a custom format code
    bool date;
  };
  const std::vector<Case> cases = {
      {"built-in date", "#14", true},
      {"built-in date and time", "#22", true},
      {"built-in minutes and seconds", "#45", true},
      {"built-in East Asian date", "#57", true},
      {"built-in number", "#2", false},
      {"built-in percent", "#10", false},
      {"general", "General", false},
      {"day month year", "dd.mm.yyyy", true},
      {"upper-case parts", "DD/MM/YYYY", true},
      {"hours and minutes", "h:mm", true},
      {"seconds only", "ss", true},
      {"twelve-hour clock", "h AM/PM", true},
      {"elapsed hours", "[h]:mm", true},
      {"elapsed seconds alone", "[ss]", true},
      {"colour and condition sections", "[Red][>100]0.00;[Blue]0", false},
      {"locale and currency", "[$-409]#,##0.00 [$€-407]", false},
      {"quoted text", "0 \"days and months\"", false},
      {"escaped letters", "0\\d\\m", false},
      {"padding and fill", "0_m*s", false},
      {"scientific", "0.00E+00", false},
      {"custom format replacing a built-in id", "=20:0.00", false},
  };
  std::string formats, xfs = R"(<xf numFmtId="0"/>)", cells;
  int next_id = 164;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string format = cases[i].format;
    int id;
    if (format.starts_with("#")) {
      id = std::stoi(format.substr(1));
    } else if (format.starts_with("=")) {  // "=id:code"
      const auto colon = format.find(':');
      id = std::stoi(format.substr(1, colon - 1));
      formats += fmt::format(R"(<numFmt numFmtId="{}" formatCode="{}"/>)", id, format.substr(colon + 1));
    } else {
      id = next_id++;
      std::string escaped;
      for (char c : format) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
      formats += fmt::format(R"(<numFmt numFmtId="{}" formatCode="{}"/>)", id, escaped);
    }
    xfs += fmt::format(R"(<xf numFmtId="{}" applyNumberFormat="1"/>)", id);
    cells += fmt::format(R"(<c s="{}"><v>45000.5</v></c>)", i + 1);
  }
  // A differential format with a clashing id must not change the cell formats.
  const std::string styles =
      "<numFmts>" + formats + "</numFmts><cellXfs>" + xfs +
      R"(</cellXfs><dxfs><dxf><numFmt numFmtId="164" formatCode="0.00"/></dxf></dxfs>)";
  const auto bytes = testing::make_workbook({{"S", "<row>" + cells + "</row>"}}, {}, styles);
  auto workbook = xlsx::Workbook::open(bytes);
  ASSERT_TRUE(workbook.has_value()) << workbook.error().message();
  Collected collected;
  ASSERT_TRUE(workbook->read_sheet(0, collected).has_value());
  ASSERT_EQ(collected.cells.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(collected.cells[i].kind == xlsx::Cell::Kind::DateTime, cases[i].date);
    EXPECT_EQ(collected.cells[i].number, 45000.5);
  }
}

TEST(Reader, ValueKindsAndPositions) {
  const auto bytes = testing::make_workbook(
      {{"S", R"(<row r="2"><c r="C2"><v>12</v></c><c><v>1.5</v></c><c r="F2" t="b"><v>1</v></c>)"
             R"(<c t="e"><v>#REF!</v></c><c t="d"><v>2024-01-02</v></c><c t="s"><v>0</v></c></row>)"}},
      {"shared"});
  auto workbook = xlsx::Workbook::open(bytes);
  ASSERT_TRUE(workbook.has_value()) << workbook.error().message();
  ASSERT_EQ(workbook->sheets().size(), 1u);
  EXPECT_EQ(workbook->sheets()[0].part, "xl/worksheets/sheet1.xml");
  Collected c;
  auto kind = workbook->read_sheet(0, c);
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(*kind, xlsx::SheetKind::Worksheet);
  using K = xlsx::Cell::Kind;
  ASSERT_EQ(c.cells.size(), 6u);
  const std::vector<std::pair<std::uint32_t, K>> expected = {
      {3, K::Integer}, {4, K::Float}, {6, K::Boolean}, {7, K::Error}, {8, K::IsoText}, {9, K::Text}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.cells[i].row, 2u);
    EXPECT_EQ(c.cells[i].column, expected[i].first);
    EXPECT_EQ(c.cells[i].kind, expected[i].second);
  }
  EXPECT_EQ(c.cells[0].integer, 12);
  EXPECT_EQ(c.cells[3].error, xlsx::CellError::Ref);
  EXPECT_EQ(c.texts[4], "2024-01-02");
  EXPECT_EQ(c.texts[5], "shared");
}

TEST(Reader, InflationIsCappedPerPartAndPerWorkbook) {
  const std::string open = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                           R"(<sheetData><row><c><v>1</v></c></row></sheetData>)";
  // Blanks between the elements are well-formed XML, so only the cap can stop the reader.
  auto parts = testing::workbook_parts({{"A", ""}, {"B", ""}});
  testing::set_part(parts, "xl/worksheets/sheet1.xml", open + std::string(3 << 20, ' ') + "</worksheet>");
  testing::set_part(parts, "xl/worksheets/sheet2.xml", open + std::string(3 << 20, ' ') + "</worksheet>");
  const auto bytes = testing::make_zip(parts);
  ASSERT_LT(bytes.size(), 64u << 10);  // a small archive that inflates to over 6 MiB

  struct Case {
    const char* name;
    xlsx::InflateLimits limits;
    std::string message;  // empty: both sheets read
  };
  const Case cases[] = {
      {"within both caps", {4 << 20, 16 << 20}, ""},
      {"one part too large",
       {2 << 20, 16 << 20},
       "part 'xl/worksheets/sheet1.xml' inflates to more than 2 MiB, the limit for one part"},
      {"the workbook too large",
       {4 << 20, 5 << 20},
       "the workbook inflates to more than 5 MiB, the limit for one workbook"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto workbook = xlsx::Workbook::open(bytes, c.limits);
    ASSERT_TRUE(workbook.has_value()) << workbook.error().message();
    std::string message;
    for (std::size_t i = 0; i < 2 && message.empty(); ++i) {
      Collected collected;
      auto read = workbook->read_sheet(i, collected);
      if (!read) message = read.error().message();
    }
    EXPECT_EQ(message, c.message);
  }
}

TEST(Reader, FaultsFarIntoALargeSheetSayWhere) {
  // Lines broken every way XML breaks them, then one long line of two-byte characters, and the
  // fault far past the reader's buffer: its position is counted again from the start of the part
  // (which is large enough to be inflated on a second thread where there are two processors).
  const std::string open = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                           "\r\n<sheetData>\n<row>\r";
  const std::string before = R"(<c t="inlineStr"><is><t>)" + [] {
    std::string text;
    for (int i = 0; i < 600000; ++i) text += "ж";
    return text;
  }() + "</t></is></c>";
  struct Case {
    const char* name;
    std::string rest;
    std::string message;
  };
  const Case cases[] = {
      {"malformed markup", R"(<c><v>1</x></c></row></sheetData></worksheet>)",
       "Failed to read sheet 'S': mismatched tag in part 'xl/worksheets/sheet1.xml' at line 4, column "
       "600047"},
      {"a value the sheet refuses", R"(<c t="b"><v>2</v></c></row></sheetData></worksheet>)",
       "Failed to read sheet 'S': invalid boolean '2' in cell B1 in part 'xl/worksheets/sheet1.xml' at line "
       "4, "
       "column 600059"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = testing::workbook_parts({{"S", ""}});
    testing::set_part(parts, "xl/worksheets/sheet1.xml", open + before + c.rest);
    // A cap the workbook just fits: counting the position again must not count against it.
    std::uint64_t total = 0;
    for (const auto& part : parts) total += part.content.size();
    const auto bytes = testing::make_zip(parts);
    auto workbook = xlsx::Workbook::open(bytes, {std::uint64_t{4} << 20, total});
    ASSERT_TRUE(workbook.has_value()) << workbook.error().message();
    Collected collected;
    const auto read = workbook->read_sheet(0, collected);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ("Failed to read sheet 'S': " + read.error().message(), c.message);
  }
}

TEST(Reader, ARefusedStartOfAnElementHoldingOnlyTextPointsPastTheStartTag) {
  // Such an element is one token for the tokenizer, but the sheet looks at its start, its text
  // and its end one after the other, and refuses the row number at once.
  const auto bytes = testing::make_workbook({{"S", R"(<row r="0">x</row>)"}});
  auto workbook = xlsx::Workbook::open(bytes);
  ASSERT_TRUE(workbook.has_value()) << workbook.error().message();
  Collected collected;
  const auto read = workbook->read_sheet(0, collected);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(),
            "invalid row number '0' in part 'xl/worksheets/sheet1.xml' at line 1, column 233");
}

// Runs `read` with this thread narrowed to one logical processor, where large parts are
// inflated on the reading thread itself, and then as it was.
template <class Read>
auto on_one_processor(Read read) {
  cpu_set_t all;
  CPU_ZERO(&all);
  EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  auto result = read();
  EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  return result;
}

// Where the bytes of a member lie in the archive (after its local header).
std::size_t member_data(const std::string& zip, const std::string& name) {
  for (std::size_t at = zip.find("PK\x03\x04"); at != std::string::npos;
       at = zip.find("PK\x03\x04", at + 4)) {
    const auto u16 = [&](std::size_t i) {
      return static_cast<std::size_t>(static_cast<unsigned char>(zip[at + i])) |
             static_cast<std::size_t>(static_cast<unsigned char>(zip[at + i + 1])) << 8;
    };
    if (zip.compare(at + 30, u16(26), name) == 0) return at + 30 + u16(26) + u16(28);
  }
  ADD_FAILURE() << "no member " << name;
  return 0;
}

TEST(Reader, LargePartsReadAlikeOnOneProcessorAndOnMany) {
  // Sheets of over a megabyte, which are inflated on a second thread when the reader may use
  // two processors: every outcome, the faults of the archive included, must be the same.
  const std::string open = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                           "<sheetData>";
  std::string rows;
  for (int r = 1; r <= 20000; ++r) rows += fmt::format(R"(<row r="{0}"><c r="A{0}"><v>{0}</v></c></row>)", r);
  const std::string sheet = open + rows + std::string(std::size_t{1} << 20, ' ') + "</sheetData></worksheet>";
  const std::string name = "xl/worksheets/sheet1.xml";
  struct Case {
    const char* name;
    std::function<void(std::vector<testing::ZipPart>&)> change_parts;
    std::function<void(std::string&)> change_zip;
    xlsx::InflateLimits limits;
    std::string outcome;
  };
  const auto stored = [&](std::vector<testing::ZipPart>& parts) {
    for (auto& part : parts) {
      if (part.name == name) part.deflate = false;
    }
  };
  const Case cases[] = {
      {"read whole", {}, {}, {}, "20000 cells, the last 20000"},
      {"a fault far into the markup",
       [&](auto& parts) {
         testing::set_part(parts, name, open + rows + "<row><c></row>" + std::string(1 << 20, ' '));
       },
       {},
       {},
       "mismatched tag in part 'xl/worksheets/sheet1.xml' at line 1, column 986781, the last 20000"},
      {"deflated data broken halfway",
       {},
       [&](std::string& zip) {
         const auto at = member_data(zip, name);
         for (std::size_t i = 0; i < 64; ++i) zip[at + 20000 + i] = static_cast<char>(0xFF);
       },
       {},
       "cannot inflate part 'xl/worksheets/sheet1.xml': Zlib error: data error, the last 1432"},
      {"a checksum that does not match (a blank turned into a tab)",
       stored,
       [&](std::string& zip) { zip[member_data(zip, name) + sheet.size() - 100] = '\t'; },
       {},
       "cannot inflate part 'xl/worksheets/sheet1.xml': CRC error, the last 20000"},
      {"the part past its cap",
       {},
       {},
       {std::uint64_t{1} << 20, std::uint64_t{1} << 30},
       "part 'xl/worksheets/sheet1.xml' inflates to more than 1 MiB, the limit for one part, the last 20000"},
      {"the workbook past its cap",
       {},
       {},
       {std::uint64_t{4} << 20, std::uint64_t{3} << 19},
       "the workbook inflates to more than 1572864 bytes, the limit for one workbook, the last 20000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = testing::workbook_parts({{"S", ""}});
    testing::set_part(parts, name, sheet);
    if (c.change_parts) c.change_parts(parts);
    auto bytes = testing::make_zip(parts);
    if (c.change_zip) c.change_zip(bytes);
    const auto read = [&] {
      std::string outcome;
      auto workbook = xlsx::Workbook::open(bytes, c.limits);
      if (!workbook) return "open: " + workbook.error().message();
      Collected collected;
      const auto kind = workbook->read_sheet(0, collected);
      outcome = kind ? fmt::format("{} cells", collected.cells.size()) : kind.error().message();
      if (!collected.cells.empty()) outcome += fmt::format(", the last {}", collected.cells.back().integer);
      return outcome;
    };
    const std::string one = on_one_processor(read);
    EXPECT_EQ(read(), one);
    EXPECT_EQ(one, c.outcome);
  }
}

TEST(Reader, AMemberInflatedInTheBackgroundReadsOnWhereItsThreadWasStopped) {
  // Finding a fault's position again stops the inflating thread; whatever is read after that
  // comes from the member's own reader, from where the chunks left off.
  std::string content;
  for (int i = 0; content.size() < (std::size_t{1} << 20); ++i) content += fmt::format("<row r=\"{}\"/>", i);
  const auto bytes = testing::make_zip({{"part.xml", content}});
  for (const std::size_t stop_after :
       {std::size_t{0}, std::size_t{1000}, std::size_t{300000}, content.size()}) {
    SCOPED_TRACE(stop_after);
    auto archive = xlsx::detail::ZipArchive::open(bytes, {std::uint64_t{4} << 20, std::uint64_t{4} << 20});
    ASSERT_TRUE(archive.has_value());
    auto member = archive->open_member("part.xml");
    ASSERT_TRUE(member.has_value());
    auto source = xlsx::detail::BackgroundInflateSource::start(*member);
    ASSERT_NE(source, nullptr);
    std::string read;
    char buffer[7000];
    bool stopped = false;
    while (true) {
      if (!stopped && read.size() >= stop_after) {
        stopped = true;
        EXPECT_NE(source->reopen(), nullptr);
      }
      auto n = source->read(buffer, sizeof buffer);
      ASSERT_TRUE(n.has_value()) << n.error().message();
      if (*n == 0) break;
      read.append(buffer, *n);
    }
    EXPECT_EQ(read, content);
  }
}

TEST(Reader, DefaultCapStopsAZipBomb) {
  // 300 MiB of blanks inside one sheet: past the 256 MiB a part may hold.
  const std::string open = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  auto parts = testing::workbook_parts({{"Bomb", ""}});
  testing::set_part(parts, "xl/worksheets/sheet1.xml",
                    open + std::string(std::size_t{300} << 20, ' ') + "</worksheet>");
  for (auto& part : parts) part.level = 1;  // fast to write; the reader's cost is what matters here
  const auto bytes = testing::make_zip(parts);
  parts.clear();
  ASSERT_LT(bytes.size(), 2u << 20);
  const auto tables = read_workbook_tables(bytes);
  ASSERT_FALSE(tables.has_value());
  EXPECT_EQ(tables.error().message(),
            "Failed to read sheet 'Bomb': part 'xl/worksheets/sheet1.xml' inflates to more than 256 MiB, the "
            "limit for "
            "one part");
}

std::string fixture(const std::string& name) {
  return testing::read_file(testing::source_dir() / "tests/xlsx/fixtures" / name);
}

using Rows = std::vector<std::map<std::string, std::string>>;
// Each row as header name -> text; a name the row holds twice is a failure.
Rows sorted_rows(const SheetTable& table) {
  Rows out;
  for (const auto& row : table.rows) {
    auto& cells = out.emplace_back();
    for (const SheetCell& cell : row) {
      if (!cells.emplace(table.headers.at(cell.column), cell.text()).second)
        ADD_FAILURE() << "a row holds " << table.headers.at(cell.column) << " twice";
    }
  }
  return out;
}

TEST(Producers, OpenpyxlSchedule) {
  const auto tables = read_workbook_tables(fixture("openpyxl_schedule.xlsx"));
  ASSERT_TRUE(tables.has_value()) << tables.error().message();
  ASSERT_EQ(tables->size(), 5u);
  const auto& start = (*tables)[0];
  EXPECT_EQ(start.name, "Start");
  EXPECT_EQ(start.headers, (std::vector<std::string>{"STATE", "DATE", "TIME", "SPORT", "TEAM A", "TEAM B",
                                                     "CHANEL", "Column_8", "SCORE"}));
  const Rows rows = {
      {{"STATE", "FALSE"},
       {"DATE", "15.03.2024"},
       {"TIME", "0.7708333333333334"},
       {"SPORT", "Футбол"},
       {"TEAM A", "Спартак Москва"},
       {"TEAM B", "ЦСКА"},
       {"CHANEL", "Матч ТВ"},
       {"SCORE", "01.01.1900"}},
      {{"STATE", "TRUE"},
       {"DATE", "16.03.2024"},
       {"TIME", "0.8645833333333334"},
       {"SPORT", "Hockey"},
       {"TEAM A", "  Ak Bars  "},
       {"CHANEL", "KHL TV"},
       {"Column_8", "note"},
       {"SCORE", "-3"}},
      // The formulas carry no stored result, so their cells are empty.
      {{"STATE", "FALSE"},
       {"DATE", "15.03.2023"},
       {"TIME", "0.75"},
       {"TEAM A", "x"},
       {"TEAM B", "y"},
       {"CHANEL", "z"},
       {"SCORE", "123456789"}},
  };
  EXPECT_EQ(sorted_rows(start), rows);
  EXPECT_EQ((*tables)[1].name, "SPORT");  // hidden
  EXPECT_EQ(sorted_rows((*tables)[1]),
            (Rows{{{"SPORT", "Футбол"}, {"PACK", "\\\\nas\\packs\\football.mp4"}}}));
  EXPECT_EQ((*tables)[2].headers, (std::vector<std::string>{"Column_1", "NAME"}));
  EXPECT_EQ(sorted_rows((*tables)[2]), (Rows{{{"Column_1", "left"}, {"NAME", "0.0000001"}}}));
  for (std::size_t i : {3u, 4u}) {
    SCOPED_TRACE((*tables)[i].name);
    EXPECT_TRUE((*tables)[i].headers.empty());
    EXPECT_TRUE((*tables)[i].rows.empty());
  }
  EXPECT_EQ((*tables)[4].name, "Chart");
}

TEST(Regressions, EveryInputThatOnceBrokeTheReaderIsReadOrRefused) {
  const auto dir = testing::fuzz_regressions_dir("xlsx");
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const auto bytes = testing::read_file(entry.path());
    // Either outcome is fine; reaching the next line without a crash is the test.
    const auto tables = read_workbook_tables(bytes);
    EXPECT_TRUE(tables.has_value() || !tables.error().message().empty());
    ++count;
  }
  RecordProperty("inputs", static_cast<int>(count));
}

}  // namespace
}  // namespace vestrel
