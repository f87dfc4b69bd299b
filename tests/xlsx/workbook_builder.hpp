// File: workbook_builder.hpp
// Test helper: workbooks built from XML text, so that a test controls every byte the reader sees.
#pragma once

#include <string>
#include <vector>

namespace vestrel::testing {

struct ZipPart {
  std::string name;
  std::string content;
  bool deflate = true;
  int level = 0;  // deflate level, 0 for the default
};

// A zip archive of the parts, in memory, in the given order.
std::string make_zip(const std::vector<ZipPart>& parts);

struct SheetXml {
  SheetXml(std::string name, std::string sheet_data, std::string state = {})
      : name(std::move(name)), sheet_data(std::move(sheet_data)), state(std::move(state)) {}
  std::string name;
  std::string sheet_data;  // the content of <sheetData>
  std::string state;       // "", "hidden" or "veryHidden"
};

// The parts of a plain workbook: content types, package and workbook relationships, the
// workbook, one worksheet per sheet, shared strings (when any are given) and styles (when given:
// the content of <styleSheet>).
std::vector<ZipPart> workbook_parts(const std::vector<SheetXml>& sheets,
                                    const std::vector<std::string>& shared_strings = {},
                                    const std::string& styles = {});

inline std::string make_workbook(const std::vector<SheetXml>& sheets,
                                 const std::vector<std::string>& shared_strings = {},
                                 const std::string& styles = {}) {
  return make_zip(workbook_parts(sheets, shared_strings, styles));
}

// Replaces the content of the named part (adding it when it is missing).
void set_part(std::vector<ZipPart>& parts, const std::string& name, std::string content);
void remove_part(std::vector<ZipPart>& parts, const std::string& name);

}  // namespace vestrel::testing
