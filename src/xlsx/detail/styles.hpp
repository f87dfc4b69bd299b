// File: styles.hpp
// The workbook's styles, as far as reading values goes: which cell formats show numbers as
// dates or times.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "xlsx/detail/zip_archive.hpp"

namespace vestrel::xlsx::detail {

// Reads the styles part `part` of `archive`: one flag per cell format (<cellXfs><xf>, which a
// cell's s attribute counts from 0), true when its number format shows a date or time.
Result<std::vector<bool>> read_date_styles(ZipArchive& archive, std::string_view part);

}  // namespace vestrel::xlsx::detail
