// File: shared_strings.hpp
// The workbook's shared strings, which cells refer to by index: every item's text, escapes
// decoded, one after the other in one arena.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "xlsx/detail/zip_archive.hpp"

namespace vestrel::xlsx::detail {

struct SharedStrings {
  std::string arena;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // offset, size into arena

  std::string_view at(std::size_t i) const {
    return std::string_view(arena).substr(spans[i].first, spans[i].second);
  }
};

// Reads the shared strings part `part` of `archive`.
Result<SharedStrings> read_shared_strings(ZipArchive& archive, std::string_view part);

}  // namespace vestrel::xlsx::detail
