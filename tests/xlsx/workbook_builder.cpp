/*
 * Builds the parts of an xlsx package from sheet names, XML text and strings, and packs parts into
 * a zip archive held in memory with libzip. workbook_parts makes a plain list of names and
 * contents, which a test may alter with set_part and remove_part before make_zip writes it out in
 * list order. Sheet names and shared strings are escaped, while sheet data, sheet state and styles
 * go in as raw XML, so broken markup in them reaches the archive unchanged. The functions share no
 * state beyond the list passed between them.
 */
#include "workbook_builder.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <stdexcept>

namespace vestrel::testing {

namespace {

// The default namespace of the workbook, worksheet, shared strings and styles roots; kRel below is
// bound to the prefix r, which the r:id attributes of the sheet list need.
constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Goes byte by byte, which is fine for UTF-8 because these four characters never occur inside a
// multi-byte sequence. The double quote matters for sheet names, which land in a double-quoted
// attribute. "R&D" comes out as "R&amp;D"; control characters pass through as they are.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string make_zip(const std::vector<ZipPart>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (source == nullptr) throw std::runtime_error("zip_source_buffer_create failed");
  // The archive takes over one reference to the source and zip_close drops it. This second
  // reference keeps the buffer alive so that the finished bytes can be read below.
  zip_source_keep(source);
  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open_from_source failed");
  for (const auto& part : parts) {
    // The last argument 0 means libzip borrows the bytes and does not free them. They are read
    // during zip_close, so parts must stay unchanged until then.
    zip_source_t* data = zip_source_buffer(archive, part.content.data(), part.content.size(), 0);
    // With the overwrite flag a later part of the same name replaces the earlier one instead of
    // failing. On success the archive owns data.
    const auto index = zip_file_add(archive, part.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) throw std::runtime_error("zip_file_add failed: " + part.name);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             part.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                             static_cast<zip_uint32_t>(part.level));
  }
  // Compression and writing happen here, so the source holds no archive to read before this call.
  // On success it also frees the archive handle.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  std::string out;
  if (zip_source_open(source) != 0) throw std::runtime_error("zip_source_open failed");
  char buffer[65536];
  zip_int64_t n;
  // Reads in chunks of up to 65536 bytes until 0 marks the end. An archive of 150000 bytes could
  // arrive as 65536, 65536 and 18928.
  while ((n = zip_source_read(source, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  zip_source_close(source);
  zip_source_free(source);
  return out;
}

std::vector<ZipPart> workbook_parts(const std::vector<SheetXml>& sheets,
                                    const std::vector<std::string>& shared_strings,
                                    const std::string& styles) {
  std::vector<ZipPart> parts;
  std::string types =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)";
  std::string sheet_list, relationships;
  // The number i + 1 ties a sheet together: it is the sheetId, the relationship id and the number
  // in the file name. The second sheet gets sheetId 2, rId2 and sheet2.xml.
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // An empty state leaves the attribute out altogether rather than writing an empty one.
    sheet_list +=
        fmt::format(R"(<sheet name="{}" sheetId="{}"{} r:id="rId{}"/>)", escape(sheets[i].name), i + 1,
                    sheets[i].state.empty() ? "" : fmt::format(R"( state="{}")", sheets[i].state), i + 1);
    relationships += fmt::format(
        R"(<Relationship Id="rId{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet{}.xml"/>)",
        i + 1, i + 1);
    parts.push_back(
        {fmt::format("xl/worksheets/sheet{}.xml", i + 1),
         fmt::format(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                     R"(<worksheet xmlns="{}" xmlns:r="{}"><sheetData>{}</sheetData></worksheet>)",
                     kMain, kRel, sheets[i].sheet_data)});
  }
  if (!shared_strings.empty()) {
    std::string items;
    // Strings are not merged, so a string's place in the vector, counted from 0, is the index a
    // cell uses. The xml:space attribute marks leading and trailing blanks as significant.
    for (const auto& s : shared_strings) items += "<si><t xml:space=\"preserve\">" + escape(s) + "</t></si>";
    parts.push_back(
        {"xl/sharedStrings.xml", fmt::format(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                             R"(<sst xmlns="{}" count="{}" uniqueCount="{}">{}</sst>)",
                                             kMain, shared_strings.size(), shared_strings.size(), items)});
    relationships += fmt::format(
        R"(<Relationship Id="rId{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)",
        sheets.size() + 1);
  }
  if (!styles.empty()) {
    parts.push_back({"xl/styles.xml", fmt::format(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                                  R"(<styleSheet xmlns="{}">{}</styleSheet>)",
                                                  kMain, styles)});
    // Sheets take rId1 up to their count, shared strings the next id and styles the one after.
    // With two sheets styles is rId4 even when there are no shared strings and rId3 goes unused,
    // so ids never clash.
    relationships += fmt::format(
        R"(<Relationship Id="rId{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)",
        sheets.size() + 2);
  }
  parts.push_back({"[Content_Types].xml", types + "</Types>"});
  parts.push_back(
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
       R"(</Relationships>)"});
  parts.push_back(
      {"xl/workbook.xml", fmt::format(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                      R"(<workbook xmlns="{}" xmlns:r="{}"><sheets>{}</sheets></workbook>)",
                                      kMain, kRel, sheet_list)});
  // Has to come after the blocks above, since each of them appends its own entry to relationships.
  parts.push_back({"xl/_rels/workbook.xml.rels",
                   R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                   R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
                       relationships + "</Relationships>"});
  return parts;
}

// A replaced part keeps its place in the list and its compression settings, and only the first
// match changes. A new part goes to the end with the default settings.
void set_part(std::vector<ZipPart>& parts, const std::string& name, std::string content) {
  for (auto& part : parts) {
    if (part.name == name) {
      part.content = std::move(content);
      return;
    }
  }
  parts.push_back({name, std::move(content)});
}

// Removes each part of that name and does nothing when there is none. Relationships that point to
// the part stay, which lets a test build a package with a dangling target.
void remove_part(std::vector<ZipPart>& parts, const std::string& name) {
  std::erase_if(parts, [&](const ZipPart& p) { return p.name == name; });
}

}  // namespace vestrel::testing
