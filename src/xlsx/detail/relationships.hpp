// File: relationships.hpp
// The package's relationships: what a part's relationships member (its .rels) names, and how a
// relationship's target becomes the name of a part in the archive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "xlsx/detail/zip_archive.hpp"

namespace vestrel::xlsx::detail {

struct Relationship {
  std::string id;
  std::string type;
  std::string target;
  bool external = false;
};

// The relationships held in the member `part` of `archive`, in document order.
Result<std::vector<Relationship>> read_relationships(ZipArchive& archive, std::string_view part);

// "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels"
std::string relationships_part(std::string_view part);

// The last segment of a relationship type URI. Transitional and strict OOXML differ only in
// the part before it.
std::string_view type_suffix(std::string_view type);

// The first relationship to a part inside the package whose type ends in `suffix`, or nullptr.
const Relationship* find_by_type(const std::vector<Relationship>& relationships, std::string_view suffix);

// Resolves a relationship target against the part that holds the relationship. Targets may be
// absolute ("/xl/worksheets/a.xml") or relative ("worksheets/a.xml", "../xl/a.xml"), and some
// producers write backslashes.
std::string resolve_target(std::string_view source_part, std::string_view target);

// "%20" and the like decoded; a '%' not followed by two hexadecimal digits is kept.
std::string percent_decode(std::string_view text);

}  // namespace vestrel::xlsx::detail
