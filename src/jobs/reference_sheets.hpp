// File: reference_sheets.hpp
// The workbook's three reference sheets as lookup tables: SPORT (sport -> pack video path),
// TEAMS (team and sport -> logo path) and CHANELL (channel -> logo path). Loaded once per
// generation run, before the schedule is read.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "jobs/logo_registry.hpp"
#include "jobs/workbook_tables.hpp"

namespace vestrel {

struct ReferenceTables {
  std::unordered_map<std::string, std::string> sport_packs;    // sport -> pack path
  LogoRegistry team_logos;                                     // (team, sport) -> logo path
  std::unordered_map<std::string, std::string> channel_logos;  // channel -> logo path
};

// The cell under exactly `name`; otherwise the first cell whose header, lower-cased, contains
// `name` lower-cased (so "Team", "Sport" and "Logo link" serve for TEAM, SPORT and LINK). The
// headers are tried in `header_order` (the sheet's column order), so the leftmost of several
// matching columns wins; headers of the row missing from it are tried afterwards. Null when
// nothing matches.
const std::string* find_column(const SheetRow& row,
                               std::string_view name,
                               std::span<const std::string> header_order = {});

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
