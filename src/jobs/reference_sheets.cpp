/*
 * Turns the SPORT, TEAMS and CHANELL sheets into the lookup tables that the schedule reader
 * queries. SPORT and CHANELL go through load_links, which reads exact headers, while TEAMS goes
 * through MatchingColumns, which accepts any header containing the wanted name whatever its case.
 * That comparison rests on unicode_lower and its range table. load_reference_tables runs the three
 * loads in a fixed order and stops at the first sheet that is not found, so neither the later
 * sheets nor their log lines are reached. The remaining helpers format log text, and the costlier
 * debug lines are built only when debug logging is on.
 */
#include "jobs/reference_sheets.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>

#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace vestrel {

namespace {

// schedule.cpp logs under the same target, so the lines of both stages appear together.
constexpr std::string_view kTarget = "vestrel::processor";

// Upper-case code points first..last (every stride-th one) map to code point + delta. Made from
// the Unicode character database (version 14) by taking every character whose lower-case form
// is a single other character; U+0130 is the one whose lower case is two characters.
struct LowerRange {
  std::uint32_t first;
  // Inclusive: {0x41, 0x5A, 1, 32} still maps 0x5A.
  std::uint32_t last;
  // A stride of 2 suits blocks where upper and lower case alternate: {0x100, 0x12E, 2, 1} maps
  // 0x100 to 0x101 and leaves 0x101 alone.
  std::uint32_t stride;
  // Signed, because some lower-case forms have smaller code points: 0x178 with -121 gives 0xFF.
  std::int32_t delta;
};
// The entries must stay in ascending order of `first` and must not overlap, since lower_code_point
// does a binary search and looks at a single candidate. A new entry has to go in its sorted place.
constexpr LowerRange kLowerRanges[] = {
    {0x41, 0x5A, 1, 32},         {0xC0, 0xD6, 1, 32},         {0xD8, 0xDE, 1, 32},
    {0x100, 0x12E, 2, 1},        {0x132, 0x136, 2, 1},        {0x139, 0x147, 2, 1},
    {0x14A, 0x176, 2, 1},        {0x178, 0x178, 1, -121},     {0x179, 0x17D, 2, 1},
    {0x181, 0x181, 1, 210},      {0x182, 0x184, 2, 1},        {0x186, 0x186, 1, 206},
    {0x187, 0x187, 1, 1},        {0x189, 0x18A, 1, 205},      {0x18B, 0x18B, 1, 1},
    {0x18E, 0x18E, 1, 79},       {0x18F, 0x18F, 1, 202},      {0x190, 0x190, 1, 203},
    {0x191, 0x191, 1, 1},        {0x193, 0x193, 1, 205},      {0x194, 0x194, 1, 207},
    {0x196, 0x196, 1, 211},      {0x197, 0x197, 1, 209},      {0x198, 0x198, 1, 1},
    {0x19C, 0x19C, 1, 211},      {0x19D, 0x19D, 1, 213},      {0x19F, 0x19F, 1, 214},
    {0x1A0, 0x1A4, 2, 1},        {0x1A6, 0x1A6, 1, 218},      {0x1A7, 0x1A7, 1, 1},
    {0x1A9, 0x1A9, 1, 218},      {0x1AC, 0x1AC, 1, 1},        {0x1AE, 0x1AE, 1, 218},
    {0x1AF, 0x1AF, 1, 1},        {0x1B1, 0x1B2, 1, 217},      {0x1B3, 0x1B5, 2, 1},
    {0x1B7, 0x1B7, 1, 219},      {0x1B8, 0x1B8, 1, 1},        {0x1BC, 0x1BC, 1, 1},
    {0x1C4, 0x1C4, 1, 2},        {0x1C5, 0x1C5, 1, 1},        {0x1C7, 0x1C7, 1, 2},
    {0x1C8, 0x1C8, 1, 1},        {0x1CA, 0x1CA, 1, 2},        {0x1CB, 0x1DB, 2, 1},
    {0x1DE, 0x1EE, 2, 1},        {0x1F1, 0x1F1, 1, 2},        {0x1F2, 0x1F4, 2, 1},
    {0x1F6, 0x1F6, 1, -97},      {0x1F7, 0x1F7, 1, -56},      {0x1F8, 0x21E, 2, 1},
    {0x220, 0x220, 1, -130},     {0x222, 0x232, 2, 1},        {0x23A, 0x23A, 1, 10795},
    {0x23B, 0x23B, 1, 1},        {0x23D, 0x23D, 1, -163},     {0x23E, 0x23E, 1, 10792},
    {0x241, 0x241, 1, 1},        {0x243, 0x243, 1, -195},     {0x244, 0x244, 1, 69},
    {0x245, 0x245, 1, 71},       {0x246, 0x24E, 2, 1},        {0x370, 0x372, 2, 1},
    {0x376, 0x376, 1, 1},        {0x37F, 0x37F, 1, 116},      {0x386, 0x386, 1, 38},
    {0x388, 0x38A, 1, 37},       {0x38C, 0x38C, 1, 64},       {0x38E, 0x38F, 1, 63},
    {0x391, 0x3A1, 1, 32},       {0x3A3, 0x3AB, 1, 32},       {0x3CF, 0x3CF, 1, 8},
    {0x3D8, 0x3EE, 2, 1},        {0x3F4, 0x3F4, 1, -60},      {0x3F7, 0x3F7, 1, 1},
    {0x3F9, 0x3F9, 1, -7},       {0x3FA, 0x3FA, 1, 1},        {0x3FD, 0x3FF, 1, -130},
    {0x400, 0x40F, 1, 80},       {0x410, 0x42F, 1, 32},       {0x460, 0x480, 2, 1},
    {0x48A, 0x4BE, 2, 1},        {0x4C0, 0x4C0, 1, 15},       {0x4C1, 0x4CD, 2, 1},
    {0x4D0, 0x52E, 2, 1},        {0x531, 0x556, 1, 48},       {0x10A0, 0x10C5, 1, 7264},
    {0x10C7, 0x10C7, 1, 7264},   {0x10CD, 0x10CD, 1, 7264},   {0x13A0, 0x13EF, 1, 38864},
    {0x13F0, 0x13F5, 1, 8},      {0x1C90, 0x1CBA, 1, -3008},  {0x1CBD, 0x1CBF, 1, -3008},
    {0x1E00, 0x1E94, 2, 1},      {0x1E9E, 0x1E9E, 1, -7615},  {0x1EA0, 0x1EFE, 2, 1},
    {0x1F08, 0x1F0F, 1, -8},     {0x1F18, 0x1F1D, 1, -8},     {0x1F28, 0x1F2F, 1, -8},
    {0x1F38, 0x1F3F, 1, -8},     {0x1F48, 0x1F4D, 1, -8},     {0x1F59, 0x1F5F, 2, -8},
    {0x1F68, 0x1F6F, 1, -8},     {0x1F88, 0x1F8F, 1, -8},     {0x1F98, 0x1F9F, 1, -8},
    {0x1FA8, 0x1FAF, 1, -8},     {0x1FB8, 0x1FB9, 1, -8},     {0x1FBA, 0x1FBB, 1, -74},
    {0x1FBC, 0x1FBC, 1, -9},     {0x1FC8, 0x1FCB, 1, -86},    {0x1FCC, 0x1FCC, 1, -9},
    {0x1FD8, 0x1FD9, 1, -8},     {0x1FDA, 0x1FDB, 1, -100},   {0x1FE8, 0x1FE9, 1, -8},
    {0x1FEA, 0x1FEB, 1, -112},   {0x1FEC, 0x1FEC, 1, -7},     {0x1FF8, 0x1FF9, 1, -128},
    {0x1FFA, 0x1FFB, 1, -126},   {0x1FFC, 0x1FFC, 1, -9},     {0x2126, 0x2126, 1, -7517},
    {0x212A, 0x212A, 1, -8383},  {0x212B, 0x212B, 1, -8262},  {0x2132, 0x2132, 1, 28},
    {0x2160, 0x216F, 1, 16},     {0x2183, 0x2183, 1, 1},      {0x24B6, 0x24CF, 1, 26},
    {0x2C00, 0x2C2F, 1, 48},     {0x2C60, 0x2C60, 1, 1},      {0x2C62, 0x2C62, 1, -10743},
    {0x2C63, 0x2C63, 1, -3814},  {0x2C64, 0x2C64, 1, -10727}, {0x2C67, 0x2C6B, 2, 1},
    {0x2C6D, 0x2C6D, 1, -10780}, {0x2C6E, 0x2C6E, 1, -10749}, {0x2C6F, 0x2C6F, 1, -10783},
    {0x2C70, 0x2C70, 1, -10782}, {0x2C72, 0x2C72, 1, 1},      {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, 1, -10815}, {0x2C80, 0x2CE2, 2, 1},      {0x2CEB, 0x2CED, 2, 1},
    {0x2CF2, 0x2CF2, 1, 1},      {0xA640, 0xA66C, 2, 1},      {0xA680, 0xA69A, 2, 1},
    {0xA722, 0xA72E, 2, 1},      {0xA732, 0xA76E, 2, 1},      {0xA779, 0xA77B, 2, 1},
    {0xA77D, 0xA77D, 1, -35332}, {0xA77E, 0xA786, 2, 1},      {0xA78B, 0xA78B, 1, 1},
    {0xA78D, 0xA78D, 1, -42280}, {0xA790, 0xA792, 2, 1},      {0xA796, 0xA7A8, 2, 1},
    {0xA7AA, 0xA7AA, 1, -42308}, {0xA7AB, 0xA7AB, 1, -42319}, {0xA7AC, 0xA7AC, 1, -42315},
    {0xA7AD, 0xA7AD, 1, -42305}, {0xA7AE, 0xA7AE, 1, -42308}, {0xA7B0, 0xA7B0, 1, -42258},
    {0xA7B1, 0xA7B1, 1, -42282}, {0xA7B2, 0xA7B2, 1, -42261}, {0xA7B3, 0xA7B3, 1, 928},
    {0xA7B4, 0xA7C2, 2, 1},      {0xA7C4, 0xA7C4, 1, -48},    {0xA7C5, 0xA7C5, 1, -42307},
    {0xA7C6, 0xA7C6, 1, -35384}, {0xA7C7, 0xA7C9, 2, 1},      {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 2, 1},      {0xA7F5, 0xA7F5, 1, 1},      {0xFF21, 0xFF3A, 1, 32},
    {0x10400, 0x10427, 1, 40},   {0x104B0, 0x104D3, 1, 40},   {0x10570, 0x1057A, 1, 39},
    {0x1057C, 0x1058A, 1, 39},   {0x1058C, 0x10592, 1, 39},   {0x10594, 0x10595, 1, 39},
    {0x10C80, 0x10CB2, 1, 64},   {0x118A0, 0x118BF, 1, 32},   {0x16E40, 0x16E5F, 1, 32},
    {0x1E900, 0x1E921, 1, 34},
};

// Finds the last range that starts at or before `c` and applies its delta if `c` is really a
// member of it. For example, 0x102 falls in {0x100, 0x12E, 2, 1} at offset 2, which the stride
// divides, so the result is 0x103. Anything else comes back unchanged.
std::uint32_t lower_code_point(std::uint32_t c) {
  const auto it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), c,
                                   [](std::uint32_t value, const LowerRange& r) { return value < r.first; });
  // Below the first range there is no entry before `it` to step back to.
  if (it == std::begin(kLowerRanges)) return c;
  const LowerRange& r = *(it - 1);
  // The candidate may end before `c` or skip over it: 0xD7 lies past the end of 0xC0..0xD6, and
  // 0x101 is at odd offset 1 in a range of stride 2.
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  // The sum is done in signed arithmetic so that negative deltas work; Unicode code points fit
  // easily in 32 signed bits.
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(c) + r.delta);
}

// `lowered_name` must already have been through unicode_lower; the caller does that once and
// reuses it for all headers. An empty name matches every header.
bool contains_lowered(std::string_view header, std::string_view lowered_name) {
  if (lowered_name.empty()) return true;
  return unicode_lower(header).find(lowered_name) != std::string::npos;
}

// Each text is quoted by quoted_debug, so a comma inside a text can't be mistaken for a separator.
// No texts at all gives just the two brackets.
std::string debug_join(std::span<const std::string> texts, char open, char close) {
  std::string out(1, open);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    out += quoted_debug(texts[i]);
  }
  out += close;
  return out;
}

// {"header": "text", ...} in column order, for the sample lines of the TEAMS sheet.
std::string debug_row(const SheetTable& table, const SheetRow& row) {
  std::string out = "{";
  bool first = true;
  for (const SheetCell& cell : row) {
    if (!first) out += ", ";
    first = false;
    out += quoted_debug(table.headers[cell.column]);
    out += ": ";
    out += quoted_debug(cell.text());
  }
  out += '}';
  return out;
}

// Turns the null result of find_sheet into an error, so that a caller which has checked the Result
// can dereference the pointer.
Result<const SheetTable*> require_sheet(const std::vector<SheetTable>& tables, std::string_view name) {
  const SheetTable* sheet = find_sheet(tables, name);
  if (sheet == nullptr) return fail(fmt::format("Sheet '{}' not found", name));
  return sheet;
}

// Sheet -> (key cell -> link cell) for the two sheets that have exact headers.
TextMap load_links(const SheetTable& sheet, std::string_view key_header) {
  const ColumnIndex key_column = sheet.column(key_header);
  const ColumnIndex link_column = sheet.column("LINK");
  TextMap links;
  for (const SheetRow& row : sheet.rows) {
    const std::string_view key = row[key_column];
    const std::string_view link = row[link_column];
    // Incomplete rows are skipped before the map is touched, so a later row with an empty link
    // does not erase a link found earlier for the same key.
    if (key.empty() || link.empty()) continue;
    // When a key is repeated, the last complete row wins. The lookup takes the view directly
    // through TextHash, so strings are made only for a new key.
    if (const auto it = links.find(key); it != links.end()) {
      it->second = link;
    } else {
      links.emplace(key, link);
    }
  }
  return links;
}

void log_teams_debug(const SheetTable& sheet) {
  const ColumnIndex sport_column = sheet.column("SPORT");
  const ColumnIndex team_column = sheet.column("TEAM");
  std::vector<std::string> sports;
  // Views into the sheet's cells, which outlive this set. It only filters repeats; `sports` keeps
  // the order of first appearance.
  std::unordered_set<std::string_view> seen;
  for (const SheetRow& row : sheet.rows) {
    if (const std::string_view sport = row[sport_column]; !sport.empty() && seen.insert(sport).second) {
      sports.emplace_back(sport);
    }
  }
  log::debug(kTarget, "Sports found in TEAMS sheet: {}", debug_set(sports));
  // At most five sports are shown, each with a fresh scan from the top of the sheet.
  for (std::size_t s = 0; s < std::min<std::size_t>(sports.size(), 5); ++s) {
    std::vector<std::string> examples;
    std::size_t rows_seen = 0;
    for (const SheetRow& row : sheet.rows) {
      if (row[sport_column] != sports[s]) continue;
      if (const std::string_view team = row[team_column]; !team.empty()) examples.emplace_back(team);
      // Rows are counted even when their team cell is empty, so a sport can show fewer than three
      // examples.
      if (++rows_seen == 3) break;
    }
    log::debug(kTarget, "  TEAMS examples for '{}': {}", sports[s], debug_list(examples));
  }
}

LogoRegistry load_team_logos(const SheetTable& sheet) {
  const bool debug = log::log_enabled(log::Level::Debug, kTarget);
  if (debug) {
    log::debug(kTarget, "TEAMS headers: {}", debug_list(sheet.headers));
    for (std::size_t i = 0; i < std::min<std::size_t>(sheet.rows.size(), 3); ++i) {
      log::debug(kTarget, "TEAMS row {}: {}", i, debug_row(sheet, sheet.rows[i]));
    }
  }
  LogoRegistry registry(sheet.rows.size());
  // The headers are matched once here, as lowering them for every row would be wasteful. One
  // header can serve several names: "Team link" matches both TEAM and LINK.
  const MatchingColumns team_columns(sheet, "TEAM");
  const MatchingColumns sport_columns(sheet, "SPORT");
  const MatchingColumns link_columns(sheet, "LINK");
  for (const SheetRow& row : sheet.rows) {
    const std::string_view team = team_columns.find(row);
    const std::string_view sport = sport_columns.find(row);
    const std::string_view link = link_columns.find(row);
    // A logo needs all three values; a row with a team and a link but no sport adds nothing.
    if (!team.empty() && !sport.empty() && !link.empty())
      registry.insert(std::string(team), std::string(sport), std::string(link));
  }
  // The operator compares this with the sheet, so it is the row count, not the entries made.
  log::info(kTarget, "Loaded {} team logos", sheet.rows.size());
  if (debug) log_teams_debug(sheet);
  return registry;
}

}  // namespace

// Maps each character on its own, without looking at its neighbours: U+03A3 becomes U+03C3 even at
// the end of a word.
std::string unicode_lower(std::string_view text) {
  std::string out;
  // Only a first estimate, since lower case can need more bytes: U+023A takes two in UTF-8 and its
  // lower case U+2C65 takes three.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t length = utf8::decode(text, i, c);
    // A length of 0 means no character could be decoded at `i`. Copying one byte and moving on by
    // one keeps the loop advancing and lets decoding resume at the next byte.
    if (length == 0) {
      out += text[i++];
      continue;
    }
    // Handled before the table, which holds one-to-one mappings only and would leave 0x130 as it
    // is, because the range before it ends at 0x12E.
    if (c == 0x130) {
      out += "i\xCC\x87";  // LATIN CAPITAL LETTER I WITH DOT ABOVE: "i" and a combining dot
    } else {
      utf8::append(out, lower_code_point(c));
    }
    i += length;
  }
  return out;
}

// Builds the order of preference that find follows. With headers "Team name" and "TEAM" and the
// name "TEAM", columns_ becomes {1, 0}: the exact match first, then the looser one.
MatchingColumns::MatchingColumns(const SheetTable& table, std::string_view name) {
  if (const ColumnIndex exact = table.column(name); exact != kNoColumn) columns_.push_back(exact);
  const std::string lowered = unicode_lower(name);
  for (const std::string& header : table.headers) {
    if (!contains_lowered(header, lowered)) continue;
    // A repeated name's cells are all at its first column.
    const ColumnIndex column = table.column(header);
    // The exact match is met again in this loop, and repeated headers resolve to the same column,
    // so each column is added once.
    if (std::ranges::find(columns_, column) == columns_.end()) columns_.push_back(column);
  }
}

// Falls back cell by cell: a row whose exact column is empty still gives the text of a looser
// match further right or left.
std::string_view MatchingColumns::find(const SheetRow& row) const {
  for (const ColumnIndex column : columns_) {
    if (const std::string_view text = row[column]; !text.empty()) return text;
  }
  return {};
}

std::string debug_list(std::span<const std::string> texts) {
  return debug_join(texts, '[', ']');
}
// Differs from debug_list only in its brackets; it neither sorts nor removes repeats, so the
// caller passes texts that are already distinct.
std::string debug_set(std::span<const std::string> texts) {
  return debug_join(texts, '{', '}');
}

Result<ReferenceTables> load_reference_tables(const std::vector<SheetTable>& tables) {
  log::info(kTarget, "Preparing Nexrender jobs...");
  ReferenceTables refs;

  auto sport = require_sheet(tables, "SPORT");
  // An early return drops whatever `refs` holds so far, so the caller gets either all three tables
  // or an error.
  if (!sport) return std::unexpected(sport.error());
  refs.sport_packs = load_links(**sport, "SPORT");
  // Counts distinct sports with a link, not rows: ten rows with one repeated sport and one empty
  // link give 8. The debug line below gives the row count.
  log::info(kTarget, "Loaded {} sport packs", refs.sport_packs.size());
  log::debug(kTarget, "Processed SPORT sheet ({} rows)", (*sport)->rows.size());

  auto teams = require_sheet(tables, "TEAMS");
  if (!teams) return std::unexpected(teams.error());
  refs.team_logos = load_team_logos(**teams);

  // This spelling is used for both the sheet and its key header, while the "Start" sheet's column
  // is read as "CHANEL" in schedule.cpp. The two are separate texts to match.
  auto channels = require_sheet(tables, "CHANELL");
  if (!channels) return std::unexpected(channels.error());
  refs.channel_logos = load_links(**channels, "CHANELL");
  log::info(kTarget, "Loaded {} channel logos", refs.channel_logos.size());
  // The copy of the names is made only if it will be logged. They come in the map's unspecified
  // order, not in sheet order.
  if (log::log_enabled(log::Level::Debug, kTarget)) {
    std::vector<std::string> names;
    names.reserve(refs.channel_logos.size());
    for (const auto& [name, path] : refs.channel_logos) names.push_back(name);
    log::debug(kTarget, "Channels loaded: {}", debug_list(names));
  }
  return refs;
}

}  // namespace vestrel
