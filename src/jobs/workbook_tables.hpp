// File: workbook_tables.hpp
// The schedule workbook as tables of text: one SheetTable per sheet, in workbook order, each
// with its trimmed column names and its non-empty data rows (at most 10000).
//
// A table holds the texts of all its cells in one arena of its own. A row is a short list of
// (column index, text) cells in column order, so a reader finds the index of each column it
// needs once per table (SheetTable::column) and then looks cells up by that index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "jobs/text_store.hpp"

namespace vestrel {

// A position in SheetTable::headers.
using ColumnIndex = std::uint32_t;

// The index of a column that the table does not have: no row has a cell there.
inline constexpr ColumnIndex kNoColumn = UINT32_MAX;

// One non-empty cell: its column and its text, in 16 bytes.
struct SheetCell {
  SheetCell() = default;
  SheetCell(ColumnIndex column_index, std::string_view text)
      : column(column_index), size(static_cast<std::uint32_t>(text.size())), data(text.data()) {}

  // Never empty; held by the table the row belongs to.
  std::string_view text() const { return {data, size}; }

  ColumnIndex column = 0;  // the first column whose header is the cell's header name
  std::uint32_t size = 0;
  const char* data = nullptr;

  friend bool operator==(const SheetCell& a, const SheetCell& b) {
    return a.column == b.column && a.text() == b.text();
  }
};

// The non-empty cells of one data row in column order, at most one per header name: when a
// header name repeats, the row holds the right-hand non-empty cell under it, at the name's first
// column. A view into its table, valid as long as the table (moves included).
class SheetRow {
 public:
  SheetRow() = default;
  SheetRow(const SheetCell* cells, std::size_t size, std::uint32_t number = 0)
      : cells_(cells), size_(static_cast<std::uint32_t>(size)), number_(number) {}

  const SheetCell* begin() const { return cells_; }
  const SheetCell* end() const { return cells_ + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The row's number as the sheet shows it, from 1 (the header row's, in a sheet that starts at
  // the top); 0 for a row that came from no sheet. Rows compare by their cells alone.
  std::uint32_t number() const { return number_; }

  // The text of the cell in `column`; empty when the row has none there.
  std::string_view operator[](ColumnIndex column) const;

  friend bool operator==(const SheetRow& a, const SheetRow& b);

 private:
  const SheetCell* cells_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t number_ = 0;  // in what would be padding: a row stays 16 bytes
};

namespace jobs::detail {
class SheetCollector;
}

// A row given by hand: (header name, text) cells.
using NamedCells = std::vector<std::pair<std::string, std::string>>;

// One sheet. Its rows view texts and cells that the table itself holds, so they are added only
// through the reader or add_row; moving a table keeps them valid, copying one copies them.
class SheetTable {
 public:
  SheetTable() = default;
  // A table made by hand, each row as add_row takes it.
  SheetTable(std::string name, std::vector<std::string> headers, const std::vector<NamedCells>& rows = {});
  // A copy has an arena of its own.
  SheetTable(const SheetTable& other);
  SheetTable& operator=(const SheetTable& other);
  SheetTable(SheetTable&&) noexcept = default;
  SheetTable& operator=(SheetTable&&) noexcept = default;
  ~SheetTable() = default;

  std::string name;
  std::vector<std::string> headers;  // one per column of the used area; names may repeat
  std::vector<SheetRow> rows;        // views into this table's arena

  // The first column whose header is exactly `header`, or kNoColumn.
  ColumnIndex column(std::string_view header) const;

  // Appends a row made of (header name, text) cells, as the reader would have made it: empty
  // texts are left out, a cell goes to the first column of its name (a name that is no header
  // yet becomes a new last column), and of two cells under one name the later one stays. For
  // tables made by hand; a row without a non-empty cell is still appended. Its number is the one
  // it would have below a header row 1 with no empty rows between: the row count plus 2.
  void add_row(const NamedCells& cells);

 private:
  friend class jobs::detail::SheetCollector;

  // Room for `count` cells in the table's store, aligned for them.
  SheetCell* cells(std::size_t count);

  // Copies `cells` (in column order, texts already in the arena) and appends them as a row
  // numbered `number`.
  void append_row(std::span<const SheetCell> cells, std::uint32_t number);

  // Cells and texts, in blocks that never move, so that views into them survive the table's moves.
  TextStore arena_;
};

inline constexpr std::size_t kMaxSheetRows = 10000;

inline std::string_view SheetRow::operator[](ColumnIndex column) const {
  // Cells are in column order: a binary search, a few steps for a schedule's dozen columns.
  const SheetCell* first = cells_;
  std::size_t count = size_;
  while (count > 0) {
    const std::size_t half = count / 2;
    if (first[half].column < column) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first != end() && first->column == column ? first->text() : std::string_view();
}

// Reads every sheet of the .xlsx bytes. Fails with "Failed to open workbook from memory: {}" or
// "Failed to read sheet '{}': {}".
Result<std::vector<SheetTable>> read_workbook_tables(std::string_view bytes);

// The first table whose name equals `name` exactly, or nullptr.
const SheetTable* find_sheet(const std::vector<SheetTable>& tables, std::string_view name);

}  // namespace vestrel
