// File: sheet_cells.hpp
// A sheet's part read cell by cell: the kind of sheet its root element names, and for a
// worksheet every cell holding a value, typed, in document order.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "xlsx/detail/shared_strings.hpp"
#include "xlsx/detail/zip_archive.hpp"
#include "xlsx/workbook.hpp"

namespace vestrel::xlsx::detail {

// Streams the cells of the sheet part `part` to `sink`. `date_styles` tells, per cell format,
// whether a number shows a date or time (see styles.hpp). A part whose root is not a worksheet
// delivers nothing; the kind returned says what it was.
Result<SheetKind> read_sheet_cells(ZipArchive& archive,
                                   std::string_view part,
                                   const SharedStrings& strings,
                                   const std::vector<bool>& date_styles,
                                   CellSink& sink);

}  // namespace vestrel::xlsx::detail
