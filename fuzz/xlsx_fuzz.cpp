// libFuzzer target for the workbook reader: bytes through read_workbook_tables, which must return
// tables or an error and never crash, hang or exhaust memory.
//
// Two kinds of input. One that starts with "PK" is taken as the workbook itself, so the zip layer
// is fuzzed too. Any other is a list of parts, "name\0content\0name\0content...", zipped here
// (stored, with correct checksums) before reading: mutating the XML inside a real archive would
// almost always just break its checksums, so this is how the XML readers get fuzzed in depth.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jobs/workbook_tables.hpp"

namespace {

std::string zip_parts(std::string_view input) {
  std::vector<std::string_view> fields;
  while (!input.empty()) {
    const auto end = input.find('\0');
    fields.push_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (source == nullptr) return {};
  zip_source_keep(source);
  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    return {};
  }
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string name(fields[i]);
    zip_source_t* data = zip_source_buffer(archive, fields[i + 1].data(), fields[i + 1].size(), 0);
    if (data == nullptr) continue;
    const auto index = zip_file_add(archive, name.c_str(), data, ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(data);
      continue;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  std::string out;
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    zip_source_free(source);
    return {};
  }
  if (zip_source_open(source) == 0) {
    char buffer[16384];
    zip_int64_t n;
    while ((n = zip_source_read(source, buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    zip_source_close(source);
  }
  zip_source_free(source);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string zipped;
  std::string_view bytes = input;
  if (!input.starts_with("PK")) {
    zipped = zip_parts(input);
    bytes = zipped;
  }
  const auto tables = vestrel::read_workbook_tables(bytes);
  // Walk the result so that a corrupt table shows up here, under the sanitizers.
  std::size_t total = 0;
  if (tables) {
    for (const auto& table : *tables) {
      // Each header name's first column: a row keeps the cell of a repeated name there.
      std::unordered_map<std::string_view, std::size_t> first_column;
      for (std::size_t i = 0; i < table.headers.size(); ++i) {
        first_column.try_emplace(table.headers[i], i);
        total += table.headers[i].size();
      }
      for (const auto& row : table.rows) {
        // In column order, one cell per header name, none empty: anything else is a corrupt row.
        std::size_t next = 0;  // the least column the next cell may have
        for (const auto& cell : row) {
          if (cell.text().empty() || cell.column < next || cell.column >= table.headers.size() ||
              first_column.at(table.headers[cell.column]) != cell.column) {
            __builtin_trap();
          }
          next = cell.column + 1;
          total += cell.text().size();
        }
      }
    }
  }
  return total == SIZE_MAX ? 1 : 0;
}
