// File: preview_tables.hpp
// vestrel-preview --tables: the workbook's tables as JSON, one sheet per line.
#pragma once

#include <vector>

#include "jobs/workbook_tables.hpp"

namespace vestrel::tools {

// Prints every table, in workbook order. Returns the exit status: 1 when standard output could
// not be written, after saying so on standard error.
int print_tables(const std::vector<SheetTable>& tables);

}  // namespace vestrel::tools
