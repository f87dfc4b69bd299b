// Workbook bytes to tables: cell texts, header and row rules, sheet order and kinds, failures.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>

#include "core/logging.hpp"
#include "jobs/workbook_tables.hpp"
#include "workbook_builder.hpp"

namespace vestrel {
namespace {

using testing::make_workbook;
using testing::SheetXml;

// The reference and the text go into the XML unescaped, so a caller must pass text that is already
// valid XML: the entity case hands in "&lt;A&amp;B&gt;", not "<A&B>". The xml:space attribute
// marks leading and trailing spaces as significant, which the cases about untrimmed text and
// trimmed headers rely on.
std::string inline_cell(const std::string& ref, const std::string& text) {
  return fmt::format(R"(<c r="{}" t="inlineStr"><is><t xml:space="preserve">{}</t></is></c>)", ref, text);
}

// Header "V" over one data cell given as XML (the cell's r is A2).
std::string one_value_sheet(const std::string& cell_xml) {
  // Since the header sits in A1 and the data cell must say A2, the sheet is one column wide and
  // "V" names that column. If the cell yields no text, row 2 has nothing left in it and the table
  // comes back without rows.
  return R"(<row r="1">)" + inline_cell("A1", "V") + R"(</row><row r="2">)" + cell_xml + "</row>";
}

// A date style at index 1 (built-in format 14), for styled-number cases.
const std::string kDateStyles =
    R"(<cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14" applyNumberFormat="1"/></cellXfs>)";

using Rows = std::vector<std::map<std::string, std::string>>;

// Each row as header name -> text; a name the row holds twice is a failure.
Rows sorted_rows(const SheetTable& table) {
  // The rows stay in table order; only the cells within a row are put in name order by the map.
  // That drops the column positions, so tests that care about which column a cell reports compare
  // SheetCell::column themselves.
  Rows out;
  for (const auto& row : table.rows) {
    auto& cells = out.emplace_back();
    // The reference from emplace_back stays valid through this inner loop because nothing is added
    // to out until the next row starts.
    for (const SheetCell& cell : row) {
      // Using at() makes a column index outside the header list throw instead of reading past it.
      // When emplace finds the name already there it keeps the first text, so the failure is
      // recorded while the rest of the row is still converted.
      if (!cells.emplace(table.headers.at(cell.column), cell.text()).second)
        ADD_FAILURE() << "a row holds " << table.headers.at(cell.column) << " twice";
    }
  }
  return out;
}

// A failed read is reported with its message, but the test goes on with an empty vector, as EXPECT
// does not stop it. Callers therefore assert the number of tables before they index into the
// result.
std::vector<SheetTable> read_ok(const std::string& bytes) {
  auto tables = read_workbook_tables(bytes);
  // The message is picked with a conditional because error() may only be asked for when the result
  // holds no value.
  EXPECT_TRUE(tables.has_value()) << (tables ? "" : tables.error().message());
  return tables ? std::move(*tables) : std::vector<SheetTable>{};
}

// Each case puts one cell under the header "V" and checks the text it turns into. The cases fix
// the borders between kinds of value: number or date, cell or no cell, escape or plain text.
TEST(CellText, EveryKindOfValueBecomesItsText) {
  struct Case {
    const char* name;
    std::string cell;
    std::optional<std::string> text;  // nullopt: the row holds nothing
  };
  // A number whose whole part lies from 1 to 99999 reads as a date even without a date style,
  // counted in days from 30.12.1899: 1 gives 31.12.1899, 61 gives 01.03.1900 and 45000 gives
  // 15.03.2023. A fraction on such a number is dropped, so 45000.75 is the same day. Outside that
  // range the number stays a number, and a date style does not change this: 0.75 and 100000.25
  // come back as they are.
  const Case cases[] = {
      {"zero", R"(<c r="A2"><v>0</v></c>)", "0"},
      {"one is the first date", R"(<c r="A2"><v>1</v></c>)", "31.12.1899"},
      {"two", R"(<c r="A2"><v>2</v></c>)", "01.01.1900"},
      {"eighteen", R"(<c r="A2"><v>18</v></c>)", "17.01.1900"},
      {"sixty-one", R"(<c r="A2"><v>61</v></c>)", "01.03.1900"},
      {"45000", R"(<c r="A2"><v>45000</v></c>)", "15.03.2023"},
      {"last date", R"(<c r="A2"><v>99999</v></c>)", "13.10.2173"},
      {"fraction below the date limit", R"(<c r="A2"><v>99999.99</v></c>)", "13.10.2173"},
      {"100000 is a number", R"(<c r="A2"><v>100000</v></c>)", "100000"},
      {"100000 as a float", R"(<c r="A2"><v>100000.0</v></c>)", "100000"},
      {"fraction above the date range", R"(<c r="A2"><v>100000.5</v></c>)", "100000.5"},
      {"half", R"(<c r="A2"><v>0.5</v></c>)", "0.5"},
      {"negative fraction", R"(<c r="A2"><v>-2.5</v></c>)", "-2.5"},
      {"negative integer", R"(<c r="A2"><v>-3</v></c>)", "-3"},
      {"negative zero", R"(<c r="A2"><v>-0</v></c>)", "0"},
      {"time of day only", R"(<c r="A2"><v>0.75</v></c>)", "0.75"},
      {"date and time", R"(<c r="A2"><v>45000.75</v></c>)", "15.03.2023"},
      {"exponent notation", R"(<c r="A2"><v>1E-3</v></c>)", "0.001"},
      {"tiny value in positional notation", R"(<c r="A2"><v>1.5e-7</v></c>)", "0.00000015"},
      {"large value in positional notation", R"(<c r="A2"><v>1.5E20</v></c>)", "150000000000000000000"},
      {"shortest round trip", R"(<c r="A2"><v>0.30000000000000004</v></c>)", "0.30000000000000004"},
      {"integer beyond double precision", R"(<c r="A2"><v>9007199254740993</v></c>)", "9007199254740993"},
      {"explicit number type", R"(<c r="A2" t="n"><v>-7</v></c>)", "-7"},
      {"date-styled serial", R"(<c r="A2" s="1"><v>45000</v></c>)", "15.03.2023"},
      {"date-styled time only", R"(<c r="A2" s="1"><v>0.75</v></c>)", "0.75"},
      {"date-styled beyond the range", R"(<c r="A2" s="1"><v>100000.25</v></c>)", "100000.25"},
      {"true", R"(<c r="A2" t="b"><v>1</v></c>)", "TRUE"},
      {"false", R"(<c r="A2" t="b"><v>0</v></c>)", "FALSE"},
      {"division by zero", R"(<c r="A2" t="e"><f>1/0</f><v>#DIV/0!</v></c>)", "Div0"},
      {"not available", R"(<c r="A2" t="e"><v>#N/A</v></c>)", "NA"},
      {"name", R"(<c r="A2" t="e"><v>#NAME?</v></c>)", "Name"},
      {"null", R"(<c r="A2" t="e"><v>#NULL!</v></c>)", "Null"},
      {"num", R"(<c r="A2" t="e"><v>#NUM!</v></c>)", "Num"},
      {"ref", R"(<c r="A2" t="e"><v>#REF!</v></c>)", "Ref"},
      {"value", R"(<c r="A2" t="e"><v>#VALUE!</v></c>)", "Value"},
      {"getting data", R"(<c r="A2" t="e"><v>#GETTING_DATA</v></c>)", "GettingData"},
      {"newer error kind kept as stored", R"(<c r="A2" t="e"><v>#SPILL!</v></c>)", "#SPILL!"},
      {"formula string result", R"(<c r="A2" t="str"><f>A1&amp;"x"</f><v>Vx</v></c>)", "Vx"},
      {"empty formula string result", R"(<c r="A2" t="str"><f>""</f><v/></c>)", std::nullopt},
      {"formula without a stored result", R"(<c r="A2"><f>1+1</f></c>)", std::nullopt},
      {"styled empty cell", R"(<c r="A2" s="1"/>)", std::nullopt},
      {"ISO date text", R"(<c r="A2" t="d"><v>2023-03-15T18:30:00</v></c>)", "2023-03-15T18:30:00"},
      {"inline string with runs",
       R"(<c r="A2" t="inlineStr"><is><r><t>Te</t></r><r><rPr><b/></rPr><t>am</t></r></is></c>)", "Team"},
      {"inline string without its phonetic run",
       R"(<c r="A2" t="inlineStr"><is><t>漢字</t><rPh sb="0" eb="2"><t>かんじ</t></rPh></is></c>)", "漢字"},
      {"text is not trimmed", inline_cell("A2", "  x "), "  x "},
      {"white space only stays", inline_cell("A2", "  "), "  "},
      {"escaped carriage return", inline_cell("A2", "a_x000D_b"), "a\rb"},
      {"escaped underscore", inline_cell("A2", "_x005F_x000D_"), "_x000D_"},
      {"escaped surrogate pair", inline_cell("A2", "_xD83D__xDE00_"), "\U0001F600"},
      {"unpaired surrogate kept", inline_cell("A2", "_xD83D_"), "_xD83D_"},
      {"not an escape", inline_cell("A2", "_x12G4_ and _x12"), "_x12G4_ and _x12"},
      {"entity references", inline_cell("A2", "&lt;A&amp;B&gt; &#x416;"), "<A&B> Ж"},
  };
  // The ASSERT lines in this loop return from the whole test, so a case with the wrong number of
  // tables or rows also ends the cases after it. SCOPED_TRACE adds the case name to the failure
  // output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The date styles are passed for each case, as the cells with s="1" need a style at that
    // index; cells without an s attribute are unaffected by them.
    const auto tables = read_ok(make_workbook({{"S", one_value_sheet(c.cell)}}, {}, kDateStyles));
    ASSERT_EQ(tables.size(), 1u);
    // A cell without text does not appear as an empty string. It is left out, and as it is the
    // only cell of its row, the row goes with it. White space counts as text, so the case with two
    // spaces takes the first branch.
    if (c.text) {
      ASSERT_EQ(tables[0].rows.size(), 1u);
      EXPECT_EQ(tables[0].rows[0][tables[0].column("V")], *c.text);
    } else {
      EXPECT_TRUE(tables[0].rows.empty());
    }
  }
}

// The used area runs from the leftmost to the rightmost column that holds a cell with a value, and
// its first row gives the headers. Column_N counts from the left edge of that area, not from
// column A: with cells in C4, D3 and D4, column C is Column_1 and D is named by its header X.
TEST(SheetTable, HeadersAndRowsFollowTheUsedArea) {
  struct Case {
    const char* name;
    std::string sheet_data;
    // The headers are compared as a list in column order, with repeated names kept, while the rows
    // are compared by name. For two LINK columns the list has LINK twice, but a row has at most
    // one LINK cell.
    std::vector<std::string> headers;
    Rows rows;
  };
  // It starts with a space so that it can follow "<c" directly. The cells built with it have no r
  // attribute, which inline_cell cannot leave out, and so take the column after the previous cell:
  // after a cell given as C2, the next row starts at column A again.
  const std::string sp = R"( t="inlineStr")";
  // Two cells can compete in two ways. With equal header names the right-hand cell wins if it has
  // text, so "left" survives next to an empty B4. With the same reference twice in one row the
  // later one wins, so A2 ends up as "second". A header cell goes through the same conversion as a
  // data cell: 7.25E2 is 725, which is day 25.12.1901.
  const Case cases[] = {
      {"header names are trimmed and empty ones numbered",
       "<row r=\"1\">" + inline_cell("A1", "  TEAM A ") + inline_cell("B1", "X") + inline_cell("C1", "") +
           "</row><row r=\"2\">" + inline_cell("A2", "a") + inline_cell("C2", "c") + "</row>",
       {"TEAM A", "X", "Column_3"},
       {{{"TEAM A", "a"}, {"Column_3", "c"}}}},
      {"unicode white space is trimmed from headers",
       "<row r=\"1\">" + inline_cell("A1", "\u00A0\u3000TEAM\u2003\t") + inline_cell("B1", "\u200BZ") +
           "</row><row r=\"2\">" + inline_cell("A2", "1") + inline_cell("B2", "2") + "</row>",
       {"TEAM", "\u200BZ"},
       {{{"TEAM", "1"}, {"\u200BZ", "2"}}}},
      {"used area starting at column C counts positions from there",
       "<row r=\"3\">" + inline_cell("D3", "X") + "</row><row r=\"4\">" + inline_cell("C4", "c") +
           inline_cell("D4", "d") + "</row>",
       {"Column_1", "X"},
       {{{"Column_1", "c"}, {"X", "d"}}}},
      {"header cells missing on the right are numbered",
       "<row r=\"1\">" + inline_cell("A1", "A") + "</row><row r=\"2\">" + inline_cell("C2", "c") + "</row>",
       {"A", "Column_2", "Column_3"},
       {{{"Column_3", "c"}}}},
      {"the right-hand one of two equal names wins unless it is empty",
       "<row r=\"1\">" + inline_cell("A1", "LINK") + inline_cell("B1", "LINK") + "</row><row r=\"2\">" +
           inline_cell("A2", "left") + inline_cell("B2", "right") + "</row><row r=\"3\">" +
           inline_cell("A3", "only left") + "</row><row r=\"4\">" + inline_cell("A4", "left") +
           R"(<c r="B4" t="str"><v></v></c>)" + "</row>",
       {"LINK", "LINK"},
       {{{"LINK", "right"}}, {{"LINK", "only left"}}, {{"LINK", "left"}}}},
      {"only a header row", "<row r=\"1\">" + inline_cell("A1", "H") + "</row>", {"H"}, {}},
      {"empty sheet", "", {}, {}},
      {"rows with only styled cells are an empty sheet", R"(<row r="1"><c r="A1" s="1"/></row>)", {}, {}},
      {"rows of empty texts are dropped, blank rows skipped",
       "<row r=\"1\">" + inline_cell("A1", "H") + "</row><row r=\"2\"><c r=\"A2\" t=\"str\"><v/></c></row>" +
           "<row r=\"5\">" + inline_cell("A5", "x") + "</row>",
       {"H"},
       {{{"H", "x"}}}},
      {"rows and cells without references count on",
       "<row>" + std::string("<c") + sp + "><is><t>A</t></is></c><c" + sp +
           "><is><t>B</t></is></c></row><row><c" + sp + "><is><t>a</t></is></c><c r=\"C2\"" + sp +
           "><is><t>c</t></is></c></row><row><c><v>0</v></c><c" + sp + "><is><t>b</t></is></c></row>",
       {"A", "B", "Column_3"},
       {{{"A", "a"}, {"Column_3", "c"}}, {{"A", "0"}, {"B", "b"}}}},
      {"rows out of order are read top to bottom, the later duplicate cell winning",
       "<row r=\"3\">" + inline_cell("A3", "third") + "</row><row r=\"1\">" + inline_cell("A1", "H") +
           "</row><row r=\"2\">" + inline_cell("A2", "first") + inline_cell("A2", "second") + "</row>",
       {"H"},
       {{{"H", "second"}}, {{"H", "third"}}}},
      {"a numeric header becomes its text",
       R"(<row r="1"><c r="A1"><v>45000</v></c><c r="B1"><v>7.25E2</v></c></row>)",
       {"15.03.2023", "25.12.1901"},
       {}},
      {"lower-case references",
       "<row r=\"1\">" + inline_cell("b1", "B") + "</row><row r=\"2\">" + inline_cell("b2", "x") + "</row>",
       {"B"},
       {{{"B", "x"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The styles are needed here as well, because the case with only a styled cell refers to style
    // 1. That cell has no value, so it does not even create a used area, and the table has neither
    // headers nor rows.
    const auto tables = read_ok(make_workbook({{"S", c.sheet_data}}, {}, kDateStyles));
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].name, "S");
    EXPECT_EQ(tables[0].headers, c.headers);
    // This compares the order of the rows as well as their content, so the case with row 3 written
    // before row 1 shows that the reader sorts by row number.
    EXPECT_EQ(sorted_rows(tables[0]), c.rows);
  }
}

TEST(SheetTable, KeepsTheFirstTenThousandNonEmptyRowsButReadsTheWholeArea) {
  // Row 3 is blank and must not count towards the cap. Cells past the cap still widen the used
  // area: to the right in one case, to the left (which renumbers the header positions) in the other.
  struct Case {
    // Both cases look up "N", but it sits at a different index: 0 when the area is B to D, and 1
    // when the cell in column A moves the left edge. A reader that fixed the column positions
    // while streaming the first rows would give the wrong headers or the wrong column in the
    // second case.
    const char* name;
    std::string last_cell;
    std::vector<std::string> headers;
    const char* key;
  };
  const Case cases[] = {
      {"wider to the right", R"(<c r="D20000"><v>1</v></c>)", {"N", "Column_2", "Column_3"}, "N"},
      {"wider to the left", R"(<c r="A20000"><v>1</v></c>)", {"Column_1", "N"}, "N"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The header sits in column B to leave room on the left, so that a later cell in A can still
    // move the edge of the used area.
    std::string data = "<row r=\"1\">" + inline_cell("B1", "N") + "</row>";
    // Rows 2 to 10007 without row 3 are 10005 filled rows, five more than the cap. The numbers
    // start at 100002, above the date range, so each cell reads back as the plain number that
    // tells which row it came from.
    for (int r = 2; r <= 10007; ++r) {
      if (r == 3) continue;
      data += fmt::format(R"(<row r="{}"><c r="B{}"><v>{}</v></c></row>)", r, r, 100000 + r);
    }
    // This row comes after the cap has been reached, so its value must not show up among the rows,
    // yet its column must still count for the headers.
    data += "<row r=\"20000\">" + c.last_cell + "</row>";
    const auto tables = read_ok(make_workbook({{"Big", data}}));
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].headers, c.headers);
    ASSERT_EQ(tables[0].rows.size(), kMaxSheetRows);
    const ColumnIndex key = tables[0].column(c.key);
    EXPECT_EQ(tables[0].rows.front()[key], "100002");
    // Row 2 is the first filled row and, from row 4 on, row r is number r - 2, so the 10000th is
    // row 10002 with the value 110002. If the blank row 3 took a place, the last value would be
    // 110001.
    EXPECT_EQ(tables[0].rows.back()[key], "110002");
  }
}

// The row type itself: one cell per header name, at the name's first column, in column order,
// whichever way the sheet is read. Each case is read as written (rows in order, so the table is
// built while the sheet streams by) and with its rows in reverse order (which makes the reader
// keep every cell and build the table at the end).
TEST(SheetTable, RowsHoldOneCellPerNameAtItsFirstColumnInColumnOrder) {
  using Cells = std::vector<std::pair<ColumnIndex, std::string>>;
  // Each expected cell is a pair of column index and text. In the first case the headers are A, B,
  // A, C, and row 2 holds 1, 2, 3, 4: the 3 from column C replaces the 1 and is reported at index
  // 0, so index 2 does not appear. Row 3 has only its C cell, which still moves to index 0.
  struct Case {
    const char* name;
    std::vector<std::string> rows_xml;  // top to bottom
    std::vector<std::string> headers;
    std::vector<Cells> rows;
  };
  // A generated name takes part in the same merging as a given one. In the second case B1 says
  // Column_3 and the empty header of column C is numbered Column_3 too, so the text "c" lands at
  // index 1. In the third case the generated name comes first, so "right" lands at index 0.
  const Case cases[] = {
      {"a repeated name between others",
       {"<row r=\"1\">" + inline_cell("A1", "A") + inline_cell("B1", "B") + inline_cell("C1", "A") +
            inline_cell("D1", "C") + "</row>",
        "<row r=\"2\">" + inline_cell("A2", "1") + inline_cell("B2", "2") + inline_cell("C2", "3") +
            inline_cell("D2", "4") + "</row>",
        "<row r=\"3\">" + inline_cell("C3", "x") + "</row>",
        "<row r=\"4\">" + inline_cell("A4", "y") + inline_cell("B4", "z") + "</row>"},
       {"A", "B", "A", "C"},
       {{{0, "3"}, {1, "2"}, {3, "4"}}, {{0, "x"}}, {{0, "y"}, {1, "z"}}}},
      {"a numbered column that repeats a given name",
       {"<row r=\"1\">" + inline_cell("A1", "A") + inline_cell("B1", "Column_3") + "</row>",
        "<row r=\"2\">" + inline_cell("B2", "b") + inline_cell("C2", "c") + "</row>",
        "<row r=\"3\">" + inline_cell("A3", "a") + inline_cell("B3", "b") + "</row>"},
       {"A", "Column_3", "Column_3"},
       {{{1, "c"}}, {{0, "a"}, {1, "b"}}}},
      {"an empty header named after its position, which a later header repeats",
       {"<row r=\"1\">" + inline_cell("B1", "Column_1") + "</row>",
        "<row r=\"2\">" + inline_cell("A2", "left") + inline_cell("B2", "right") + "</row>",
        "<row r=\"3\">" + inline_cell("A3", "only left") + "</row>"},
       {"Column_1", "Column_1"},
       {{{0, "right"}}, {{0, "only left"}}}},
  };
  for (const auto& c : cases) {
    // Reversing is possible because each row and cell states its own reference, so both texts
    // describe the same sheet and must give the same table.
    for (const bool reversed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reversed ? ", rows in reverse order" : ""));
      std::string data;
      for (std::size_t i = 0; i < c.rows_xml.size(); ++i)
        data += c.rows_xml[reversed ? c.rows_xml.size() - 1 - i : i];
      const auto tables = read_ok(make_workbook({{"S", data}}));
      ASSERT_EQ(tables.size(), 1u);
      EXPECT_EQ(tables[0].headers, c.headers);
      // The cells are copied in iteration order into plain vectors, so the comparison below fails
      // when cells come out in the wrong column order, something sorted_rows would hide.
      std::vector<Cells> rows;
      for (const SheetRow& row : tables[0].rows) {
        auto& cells = rows.emplace_back();
        for (const SheetCell& cell : row) cells.emplace_back(cell.column, cell.text());
      }
      EXPECT_EQ(rows, c.rows);
      for (const SheetRow& row : tables[0].rows) {
        // Looking a cell up by its column must agree with walking the row, and kNoColumn must read
        // as an empty text rather than fail, so a lookup with it needs no check of its own.
        for (const SheetCell& cell : row) EXPECT_EQ(row[cell.column], cell.text());
        EXPECT_EQ(row[kNoColumn], "");
      }
    }
  }
}

// The rows refer to text held in the table's arena, so moving, copying or destroying a table could
// leave them pointing at freed memory. Each step below compares the rows with a snapshot taken
// before any of it happened.
TEST(SheetTable, RowsStayValidWhenTablesMoveAndCopiesOwnTheirTexts) {
  // Enough rows that the table's texts and cells take several blocks of its arena.
  std::string data = "<row r=\"1\">" + inline_cell("A1", "N") + inline_cell("B1", "T") + "</row>";
  // This gives 3000 data rows. The numbers run from 100002 to 103001 and so stay plain numbers,
  // and the texts in column B vary from 1 to 50 characters.
  for (int r = 2; r <= 3001; ++r) {
    data += fmt::format(R"(<row r="{}"><c r="A{}"><v>{}</v></c>)", r, r, 100000 + r) +
            inline_cell(fmt::format("B{}", r), std::string(static_cast<std::size_t>(r % 50) + 1, 'x')) +
            "</row>";
  }
  // The second sheet has only a header. It gives a small table that can be copied many times to
  // make the vector grow, without copying the 3000 rows each time.
  auto read =
      read_ok(make_workbook({{"Big", data}, {"Small", "<row r=\"1\">" + inline_cell("A1", "H") + "</row>"}}));
  ASSERT_EQ(read.size(), 2u);
  // The snapshot is made of std::string values and owns its characters, so it stays usable after
  // the tables it was taken from are gone.
  const Rows expected = sorted_rows(read[0]);
  ASSERT_EQ(expected.size(), 3000u);

  std::vector<SheetTable> moved = std::move(read);
  for (int i = 0; i < 64; ++i) moved.push_back(moved[1]);  // the vector grows: its tables move
  // Copy construction is tested here and copy assignment three lines further down, as each has to
  // build rows that point into the new table's own storage.
  SheetTable copy = moved[0];
  const SheetTable assigned_from = moved[0];
  SheetTable assigned;
  assigned = assigned_from;
  // Equal texts would not prove a real copy, since a shared pointer compares equal too. Different
  // addresses for the first cell show that the bytes were duplicated.
  EXPECT_NE(copy.rows[0].begin()->data, moved[0].rows[0].begin()->data);
  // Destroying the source tables comes before the comparisons on purpose: a copy that still
  // pointed into them would now read released memory.
  moved.clear();
  moved.shrink_to_fit();
  EXPECT_EQ(sorted_rows(copy), expected);
  EXPECT_EQ(sorted_rows(assigned), expected);
  EXPECT_EQ(copy.rows, assigned.rows);

  // The table moved from starts an arena of its own: rows it takes leave the other's alone.
  SheetTable kept = std::move(assigned);
  kept.add_row({{"T", "kept"}});
  assigned.add_row({{"T", "lost"}});
  // Both tables are read after both have taken a row. If they still shared an arena, the second
  // add_row could disturb the first table's text. The lookups also show that "T" can be found in
  // the moved-from table once it has taken its row.
  EXPECT_EQ(kept.rows.back()[kept.column("T")], "kept");
  EXPECT_EQ(assigned.rows.back()[assigned.column("T")], "lost");
  EXPECT_EQ(sorted_rows(kept).size(), expected.size() + 1);
}

// Row 2 points at entries 1 to 6 of the shared string table, one for each way of writing an entry.
// The index in E2 is written with spaces around it and must still be read as 5.
TEST(Workbook, SharedStringsInEveryShapeProducersWrite) {
  // The string given to the builder does not matter for the result: the part set below supplies
  // the entries, and the header check shows that index 0 reads as "H".
  auto parts = testing::workbook_parts(
      {{"S",
        R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row><row r="2">)"
        R"(<c r="A2" t="s"><v>1</v></c><c r="B2" t="s"><v>2</v></c><c r="C2" t="s"><v>3</v></c>)"
        R"(<c r="D2" t="s"><v>4</v></c><c r="E2" t="s"><v> 5 </v></c><c r="F2" t="s"><v>6</v></c></row>)"}},
      {"placeholder"});
  testing::set_part(
      parts, "xl/sharedStrings.xml",
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" uniqueCount="7">)"
      R"(<si><t>H</t></si>)"
      R"(<si><r><t>Спар</t></r><r><rPr><b/><sz val="11"/></rPr><t xml:space="preserve">так </t></r></si>)"
      R"(<si><t>Plain</t><r><t xml:space="preserve"> and run</t></r></si>)"
      R"(<si/>)"
      R"(<si><t>東京</t><rPh sb="0" eb="2"><t>トウキョウ</t></rPh><phoneticPr fontId="1"/></si>)"
      R"(<si><t xml:space="preserve">  two_x000A_lines  </t></si>)"
      R"(<si><t></t></si>)"
      R"(</sst>)");
  const auto tables = read_ok(testing::make_zip(parts));
  ASSERT_EQ(tables.size(), 1u);
  // Column_6 is there although F2 points at an empty string. A cell with a stored value widens the
  // used area even when its text turns out empty, unlike a cell that has only a style.
  EXPECT_EQ(tables[0].headers,
            (std::vector<std::string>{"H", "Column_2", "Column_3", "Column_4", "Column_5", "Column_6"}));
  // Runs are joined without a separator, so "Спар" and "так " give one word with its trailing
  // space. The phonetic text of entry 4 is skipped, and _x000A_ in entry 5 becomes a line feed.
  // Entries 3 and 6 are empty, so Column_3 and Column_6 have no cell in this row.
  const Rows expected = {{{"H", "Спартак "},
                          {"Column_2", "Plain and run"},
                          {"Column_4", "東京"},
                          {"Column_5", "  two\nlines  "}}};
  EXPECT_EQ(sorted_rows(tables[0]), expected);
}

// The order comes from the sheet list in the workbook part, and each r:id leads through the
// relationships to a part. The hidden and very hidden sheets are read like the visible one.
TEST(Workbook, SheetsComeInWorkbookOrderWhereverTheirPartsLie) {
  // Relationships listed in another order than the sheets, targets absolute, relative with "..",
  // and a member stored under a backslash name with other letter case.
  const std::string rels_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string ws = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
  // The braces are a placeholder for the header text, so each part can be recognised by its only
  // cell. As the pattern is a run-time string, fmt needs fmt::runtime to accept it below.
  const std::string sheet = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                            R"(<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>{}</t></is></c></row>)"
                            R"(</sheetData></worksheet>)";
  // Relative targets are resolved from the folder of the workbook part, book/. "../data/./s.xml"
  // becomes data/s.xml and must match the member "data\S.XML", while "sheets/Start%20Sheet.xml"
  // has its %20 decoded and leads to "book/sheets/Start Sheet.xml". A leading slash starts from
  // the root of the archive.
  std::vector<testing::ZipPart> parts = {
      {"_rels/.rels",
       "<Relationships xmlns=\"" + rels_ns +
           "\"><Relationship Id=\"r1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
           "Target=\"/book/main.xml\"/></Relationships>"},
      {"book/main.xml",
       R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
       R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
       R"(<sheet name="Start" sheetId="3" r:id="rId9"/><sheet name="SPORT" sheetId="1" state="hidden" r:id="rId2"/>)"
       R"(<sheet name="TEAMS" sheetId="2" state="veryHidden" r:id="rId1"/></sheets></workbook>)"},
      {"book/_rels/main.xml.rels", "<Relationships xmlns=\"" + rels_ns +
                                       "\"><Relationship Id=\"rId1\" Type=\"" + ws +
                                       "\" Target=\"/data/t.xml\"/><Relationship Id=\"rId2\" Type=\"" + ws +
                                       "\" Target=\"../data/./s.xml\"/><Relationship Id=\"rId9\" Type=\"" +
                                       ws + "\" Target=\"sheets/Start%20Sheet.xml\"/></Relationships>"},
      {"data/t.xml", fmt::format(fmt::runtime(sheet), "teams")},
      {"data\\S.XML", fmt::format(fmt::runtime(sheet), "sport")},
      {"book/sheets/Start Sheet.xml", fmt::format(fmt::runtime(sheet), "start")},
  };
  const auto tables = read_ok(testing::make_zip(parts));
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0].name, "Start");
  EXPECT_EQ(tables[0].headers, std::vector<std::string>{"start"});
  EXPECT_EQ(tables[1].name, "SPORT");
  EXPECT_EQ(tables[1].headers, std::vector<std::string>{"sport"});
  EXPECT_EQ(tables[2].name, "TEAMS");
  EXPECT_EQ(tables[2].headers, std::vector<std::string>{"teams"});
  // find_sheet returns a pointer to the element in the vector it was given, so the result is valid
  // only as long as that vector keeps its elements. Sheet names are matched by exact letter case,
  // unlike the part names above.
  EXPECT_EQ(find_sheet(tables, "SPORT"), &tables[1]);
  EXPECT_EQ(find_sheet(tables, "sport"), nullptr);
}

// Elements must be recognised by namespace and local name, not by the literal tag: the workbook
// uses the prefix x and the sheet uses s, and both use the strict namespace addresses, as does the
// relationship type.
TEST(Workbook, PrefixedAndStrictNamespacesReadAlike) {
  auto parts = testing::workbook_parts({{"S", ""}});
  testing::set_part(parts, "xl/workbook.xml",
                    R"(<x:workbook xmlns:x="http://purl.oclc.org/ooxml/spreadsheetml/main" )"
                    R"(xmlns:r="http://purl.oclc.org/ooxml/officeDocument/relationships"><x:sheets>)"
                    R"(<x:sheet name="S" sheetId="1" r:id="rId1"/></x:sheets></x:workbook>)");
  testing::set_part(
      parts, "xl/_rels/workbook.xml.rels",
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://purl.oclc.org/ooxml/officeDocument/relationships/worksheet" )"
      R"(Target="worksheets/sheet1.xml"/></Relationships>)");
  testing::set_part(parts, "xl/worksheets/sheet1.xml",
                    R"(<s:worksheet xmlns:s="http://purl.oclc.org/ooxml/spreadsheetml/main"><s:sheetData>)"
                    R"(<s:row s:r="1"><s:c r="A1" t="inlineStr"><s:is><s:t>H</s:t></s:is></s:c></s:row>)"
                    R"(<s:row><s:c r="A2"><s:v>5</s:v></s:c></s:row></s:sheetData></s:worksheet>)");
  const auto tables = read_ok(testing::make_zip(parts));
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].headers, std::vector<std::string>{"H"});
  // The second row has no number and follows row 1, so its cell falls under "H". The 5 is five
  // days after 30.12.1899, which is 04.01.1900.
  EXPECT_EQ(sorted_rows(tables[0]), (Rows{{{"H", "04.01.1900"}}}));
}

TEST(Workbook, ChartSheetsReadAsEmptyTablesWithAWarning) {
  // The builder makes both sheets ordinary worksheets. Rewriting the relationships then gives rId2
  // the chart sheet type and a new target, while the sheet list in the workbook part stays as it
  // was.
  auto parts =
      testing::workbook_parts({{"Data", "<row r=\"1\">" + inline_cell("A1", "H") + "</row>"}, {"Chart", ""}});
  // The second sheet becomes a chart sheet.
  testing::set_part(
      parts, "xl/_rels/workbook.xml.rels",
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
      R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/chartsheet" Target="chartsheets/sheet1.xml"/>)"
      R"(</Relationships>)");
  testing::set_part(
      parts, "xl/chartsheets/sheet1.xml",
      R"(<chartsheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><drawing/></chartsheet>)");
  // The capture has to exist before the read to see its messages.
  log::LogCapture capture("debug");
  const auto tables = read_ok(testing::make_zip(parts));
  ASSERT_EQ(tables.size(), 2u);
  // The chart sheet keeps its place and its name in the result, so table positions still match the
  // sheet order of the workbook.
  EXPECT_EQ(tables[1].name, "Chart");
  EXPECT_TRUE(tables[1].headers.empty());
  EXPECT_TRUE(tables[1].rows.empty());
  // The whole list is compared, so an additional message, a missing one or another order fails the
  // test. The note about the chart sheet comes after the line that announces the sheet.
  EXPECT_EQ(
      capture.messages(),
      (std::vector<std::string>{
          "Parsing Excel workbook from memory...", "Processing sheet: 'Data'", "Processing sheet: 'Chart'",
          "Sheet 'Chart' is a chart sheet, not a worksheet: it reads as an empty table"}));
}

// The read gives either every table or one error. The start of the message tells the stage:
// opening the workbook, or reading a sheet, which is then named. Problems inside a part add the
// part, line and column, and problems with a cell value add the cell as well.
TEST(Workbook, FailuresNameWhatWentWrong) {
  const auto good = testing::workbook_parts({{"S", "<row r=\"1\">" + inline_cell("A1", "H") + "</row>"}});
  // Each call works on a copy of the good parts, so one case cannot affect another and each
  // archive differs from a readable one in a single part.
  const auto with = [&](const std::string& part, const std::string& content) {
    auto parts = good;
    testing::set_part(parts, part, content);
    return testing::make_zip(parts);
  };
  const auto without = [&](const std::string& part) {
    auto parts = good;
    testing::remove_part(parts, part);
    return testing::make_zip(parts);
  };
  // The XML is kept on one line, so the columns in the expected messages can be counted: the
  // opening tags take 88 characters and the data starts at column 89. For "not a number", <row>
  // fills 89 to 93 and the cell 94 to 119, and the error is reported at 120, right after the
  // closing tag of the cell.
  const auto sheet = [](const std::string& data) {
    return R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
           data + "</sheetData></worksheet>";
  };
  const std::string whole = testing::make_zip(good);
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // The place shows when a problem is noticed. A bad cell value is found at the end of the cell,
  // but a column or row beyond the grid right after the opening tag. A document type declaration
  // is refused at its "[", before the entities inside it are read. The archive cut in half has
  // lost the directory that a zip file keeps at its end, so it is not recognised as a zip at all.
  const Case cases[] = {
      {"no bytes", "", "Failed to open workbook from memory: the data is empty, not a zip archive"},
      {"a DSM error document", R"({"error":{"code":1002},"success":false})",
       "Failed to open workbook from memory: cannot read the data as a zip archive: Not a zip archive"},
      {"a truncated archive", whole.substr(0, whole.size() / 2),
       "Failed to open workbook from memory: cannot read the data as a zip archive: Not a zip archive"},
      {"a zip without a workbook", testing::make_zip({{"readme.txt", "hello"}}),
       "Failed to open workbook from memory: the archive is not a workbook: it has no workbook part "
       "('xl/workbook.xml')"},
      {"malformed workbook part", with("xl/workbook.xml", "<workbook><sheets></workbook>"),
       "Failed to open workbook from memory: mismatched tag in part 'xl/workbook.xml' at line 1, column 21"},
      {"document type declaration",
       with("xl/workbook.xml", R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaa">]><workbook/>)"),
       "Failed to open workbook from memory: document type declarations are not allowed in part "
       "'xl/workbook.xml' at line 1, column 34"},
      {"entity declaration in a sheet",
       with(
           "xl/worksheets/sheet1.xml",
           R"(<!DOCTYPE worksheet [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;">]><worksheet>&lol2;</worksheet>)"),
       "Failed to read sheet 'S': document type declarations are not allowed in part "
       "'xl/worksheets/sheet1.xml' at "
       "line 1, column 21"},
      {"missing relationships", without("xl/_rels/workbook.xml.rels"),
       "Failed to open workbook from memory: the workbook's relationships ('xl/_rels/workbook.xml.rels') are "
       "missing"},
      {"missing sheet part", without("xl/worksheets/sheet1.xml"),
       "Failed to read sheet 'S': the archive has no part 'xl/worksheets/sheet1.xml'"},
      {"truncated sheet part", with("xl/worksheets/sheet1.xml", sheet("<row>").substr(0, 60)),
       "Failed to read sheet 'S': unclosed token in part 'xl/worksheets/sheet1.xml' at line 1, column 1"},
      {"shared string beyond the table",
       with("xl/worksheets/sheet1.xml", sheet(R"(<row><c r="B7" t="s"><v>3</v></c></row>)")),
       "Failed to read sheet 'S': shared string 3 does not exist (the workbook has 0) in cell B7 in part "
       "'xl/worksheets/sheet1.xml' at line 1, column 122"},
      {"not a number", with("xl/worksheets/sheet1.xml", sheet(R"(<row><c r="C2"><v>12abc</v></c></row>)")),
       "Failed to read sheet 'S': invalid number '12abc' in cell C2 in part 'xl/worksheets/sheet1.xml' at "
       "line 1, "
       "column 120"},
      {"not a boolean", with("xl/worksheets/sheet1.xml", sheet(R"(<row><c r="A1" t="b"><v>2</v></c></row>)")),
       "Failed to read sheet 'S': invalid boolean '2' in cell A1 in part 'xl/worksheets/sheet1.xml' at line "
       "1, "
       "column 122"},
      {"column beyond the grid",
       with("xl/worksheets/sheet1.xml", sheet(R"(<row><c r="XFE1"><v>1</v></c></row>)")),
       "Failed to read sheet 'S': cell reference 'XFE1' is beyond the last column of a sheet in part "
       "'xl/worksheets/sheet1.xml' at line 1, column 106"},
      {"row beyond the grid",
       with("xl/worksheets/sheet1.xml", sheet(R"(<row r="1048577"><c><v>1</v></c></row>)")),
       "Failed to read sheet 'S': row 1048577 is beyond the last row of a sheet (1048576) in part "
       "'xl/worksheets/sheet1.xml' at line 1, column 106"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader is called directly because read_ok would report the expected failure as a test
    // failure.
    const auto tables = read_workbook_tables(c.bytes);
    // This has to stop the test when the read succeeds, because there is no error to ask for in a
    // result that holds tables.
    ASSERT_FALSE(tables.has_value());
    EXPECT_EQ(tables.error().message(), c.message);
  }
}

}  // namespace
}  // namespace vestrel
