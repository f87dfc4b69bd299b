// File: reference_sheets.hpp
// The workbook's three reference sheets as lookup tables: SPORT (sport -> pack video path),
// TEAMS (team and sport -> logo path) and CHANELL (channel -> logo path). Loaded once per
// generation run, before the schedule is read.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "jobs/logo_registry.hpp"
#include "jobs/workbook_tables.hpp"

namespace vestrel {

// Lookups by a cell's text, without making a string of it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using TextMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

struct ReferenceTables {
  TextMap sport_packs;      // sport -> pack path
  LogoRegistry team_logos;  // (team, sport) -> logo path
  TextMap channel_logos;    // channel -> logo path
};

// The columns of a table that serve for a loosely given name, best first: the first column named
// exactly `name`, then every column whose header, lower-cased, contains `name` lower-cased, left
// to right (so "Team", "Sport" and "Logo link" serve for TEAM, SPORT and LINK). Found once per
// table; a row then gives the cell of the first of them where it has one.
class MatchingColumns {
 public:
  MatchingColumns(const SheetTable& table, std::string_view name);

  // The row's cell in the best column where it has one; empty when it has none there.
  std::string_view find(const SheetRow& row) const;

 private:
  std::vector<ColumnIndex> columns_;
};

// The full Unicode lower-case mapping of UTF-8 text. Bytes that are not UTF-8 pass unchanged.
std::string unicode_lower(std::string_view text);

// Logs "Preparing Nexrender jobs..." and loads SPORT, TEAMS and CHANELL in that order, with their
// log lines under "vestrel::processor". Fails with "Sheet '{name}' not found" for the first
// sheet that is missing.
Result<ReferenceTables> load_reference_tables(const std::vector<SheetTable>& tables);

// Debug notation for log lines: ["a", "b"] for lists and {"a", "b"} for sets.
std::string debug_list(std::span<const std::string> texts);
std::string debug_set(std::span<const std::string> texts);

}  // namespace vestrel
