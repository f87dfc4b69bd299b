// File: workbook_tables.hpp
// The schedule workbook as tables of text: one SheetTable per sheet, in workbook order, each
// with its trimmed column names and its non-empty data rows (at most 10000).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"

namespace vestrel {

// Column name -> cell text, holding only non-empty cells. Iteration order is unspecified.
using SheetRow = std::unordered_map<std::string, std::string>;

struct SheetTable {
  std::string name;
  std::vector<std::string> headers;  // one per column of the used area; names may repeat
  std::vector<SheetRow> rows;
};

inline constexpr std::size_t kMaxSheetRows = 10000;

// Reads every sheet of the .xlsx bytes. Fails with "Failed to open workbook from memory: {}" or
// "Failed to read sheet '{}': {}".
Result<std::vector<SheetTable>> read_workbook_tables(std::string_view bytes);

// The first table whose name equals `name` exactly, or nullptr.
const SheetTable* find_sheet(const std::vector<SheetTable>& tables, std::string_view name);

// The cell under exactly `column`, or nullptr when the cell is empty or there is no such column.
inline const std::string* find_cell(const SheetRow& row, const std::string& column) {
  const auto it = row.find(column);
  return it == row.end() ? nullptr : &it->second;
}

}  // namespace vestrel
