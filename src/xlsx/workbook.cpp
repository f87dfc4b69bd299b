/*
 * Opens a workbook from its archive bytes and reads its sheets on demand. Workbook::open finds the
 * workbook part, reads its sheet list and relationships, and loads the shared strings and date
 * styles that cells refer to. Cell data is left alone until read_sheet, which streams one sheet to
 * the caller's sink using those tables. A sheet that cannot be located does not fail the open; the
 * reason is kept and returned when that sheet is read.
 */
#include "xlsx/workbook.hpp"

#include <fmt/format.h>

#include "xlsx/detail/relationships.hpp"
#include "xlsx/detail/shared_strings.hpp"
#include "xlsx/detail/sheet_cells.hpp"
#include "xlsx/detail/styles.hpp"
#include "xlsx/detail/xml_parser.hpp"
#include "xlsx/detail/zip_archive.hpp"

namespace vestrel::xlsx {

using detail::find_attribute;
using detail::find_by_type;
using detail::parse_part;
using detail::percent_decode;
using detail::Relationship;
using detail::relationships_part;
using detail::resolve_target;
using detail::type_suffix;
using detail::XmlHandler;
using detail::ZipArchive;

std::string_view describe(SheetKind kind) {
  // With no default case, a compiler can warn when a new kind is not handled here.
  switch (kind) {
    case SheetKind::Worksheet:
      return "worksheet";
    case SheetKind::Chartsheet:
      return "chart sheet";
    case SheetKind::Dialogsheet:
      return "dialog sheet";
    case SheetKind::Macrosheet:
      return "macro sheet";
    case SheetKind::Other:
      break;
  }
  return "sheet of an unknown kind";
}

namespace {

// The workbook part's list of sheets, in workbook order.
struct SheetEntry {
  std::string name;
  std::string relationship_id;
  bool hidden = false;
};

class WorkbookHandler final : public XmlHandler {
 public:
  std::vector<SheetEntry> sheets;

  void start_element(std::string_view name, detail::XmlAttributes attributes) override {
    if (name == "sheets") {
      in_sheets_ = true;
    } else if (name == "sheet" && in_sheets_) {
      SheetEntry entry;
      if (const auto v = find_attribute(attributes, "name")) entry.name = *v;
      if (const auto v = find_attribute(attributes, "id")) entry.relationship_id = *v;
      // Any state other than "visible" counts as hidden, and that includes "veryHidden".
      if (const auto v = find_attribute(attributes, "state")) entry.hidden = *v != "visible";
      sheets.push_back(std::move(entry));
    }
  }
  void end_element(std::string_view name) override {
    if (name == "sheets") in_sheets_ = false;
  }
  void text(std::string_view) override {}

 private:
  bool in_sheets_ = false;
};

// This is the kind the relationship claims. It is set without opening the part, and read_sheet may
// still return another one from the root element.
SheetKind kind_of_relationship(std::string_view type) {
  const auto suffix = type_suffix(type);
  if (suffix == "worksheet") return SheetKind::Worksheet;
  if (suffix == "chartsheet") return SheetKind::Chartsheet;
  if (suffix == "dialogsheet") return SheetKind::Dialogsheet;
  if (suffix == "macrosheet" || suffix == "xlMacrosheet" || suffix == "xlIntlMacrosheet")
    return SheetKind::Macrosheet;
  return SheetKind::Other;
}

}  // namespace

// sheets and sheet_problems run in parallel: each sheet adds one entry to both, so the same index
// must fit both.
struct Workbook::State {
  ZipArchive archive;
  std::vector<SheetInfo> sheets;
  std::vector<std::string> sheet_problems;  // why a sheet cannot be read, empty when it can
  detail::SharedStrings strings;
  std::vector<bool> date_styles;
};

// The special members are defined here, where State is complete, because destroying the unique_ptr
// needs its full definition. A moved-from Workbook has no state, so neither sheets() nor
// read_sheet() may be called on it.
Workbook::Workbook(std::unique_ptr<State> state) : state_(std::move(state)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

const std::vector<SheetInfo>& Workbook::sheets() const {
  return state_->sheets;
}

Result<Workbook> Workbook::open(std::string_view bytes, InflateLimits limits) {
  auto archive = ZipArchive::open(bytes, {limits.per_part, limits.total});
  if (!archive) return std::unexpected(std::move(archive.error()));
  auto state = std::make_unique<State>(State{std::move(*archive), {}, {}, {}, {}});
  // The archive lives in the heap-allocated State, so this reference stays valid for the whole
  // function.
  ZipArchive& zip = state->archive;

  // The package's own relationships name the workbook part; the usual path is the fallback for
  // producers that leave them out.
  std::string named;
  if (zip.contains("_rels/.rels")) {
    auto package = detail::read_relationships(zip, "_rels/.rels");
    if (!package) return std::unexpected(std::move(package.error()));
    // An empty source part makes the target relative to the package root. The name is copied out
    // because the relationship list ends with this block.
    if (const auto* r = find_by_type(*package, "officeDocument")) named = resolve_target("", r->target);
  }
  std::string workbook_part;
  // The named part is tried as written, then percent-decoded, and then the usual path. A wrong
  // name in the package therefore fails only if the usual path is absent as well.
  if (!named.empty() && zip.contains(named)) {
    workbook_part = named;
  } else if (!named.empty() && zip.contains(percent_decode(named))) {
    workbook_part = percent_decode(named);
  } else if (zip.contains("xl/workbook.xml")) {
    workbook_part = "xl/workbook.xml";
  } else if (named.empty()) {
    return fail("the archive is not a workbook: it has no workbook part ('xl/workbook.xml')");
  } else {
    return fail(fmt::format("the archive is not a workbook: its workbook part '{}' is missing", named));
  }

  WorkbookHandler book;
  if (auto parsed = parse_part(zip, workbook_part, book); !parsed) return std::unexpected(parsed.error());

  std::vector<Relationship> relationships;
  const auto relationships_name = relationships_part(workbook_part);
  if (zip.contains(relationships_name)) {
    auto read = detail::read_relationships(zip, relationships_name);
    if (!read) return std::unexpected(std::move(read.error()));
    relationships = std::move(*read);
  } else if (!book.sheets.empty()) {
    return fail(fmt::format("the workbook's relationships ('{}') are missing", relationships_name));
  }

  // A relationship target names a part; try it as written, then percent-decoded.
  const auto part_for = [&](const Relationship& r) {
    // Targets are relative to the workbook part: with "xl/workbook.xml", "worksheets/sheet1.xml"
    // gives "xl/worksheets/sheet1.xml". If neither form exists, the undecoded name is returned, so
    // a result is not proof that the part is there.
    auto part = resolve_target(workbook_part, r.target);
    if (!zip.contains(part)) {
      auto decoded = percent_decode(part);
      if (zip.contains(decoded)) part = std::move(decoded);
    }
    return part;
  };

  for (auto& entry : book.sheets) {
    SheetInfo info;
    info.name = std::move(entry.name);
    info.hidden = entry.hidden;
    std::string problem;
    const Relationship* found = nullptr;
    for (const auto& r : relationships) {
      // If an id is repeated, the first relationship wins.
      if (r.id == entry.relationship_id) {
        found = &r;
        break;
      }
    }
    if (found == nullptr) {
      problem = fmt::format("the workbook has no relationship '{}' for it", entry.relationship_id);
    } else if (found->external) {
      problem = fmt::format("its part is outside the workbook ('{}')", found->target);
    } else {
      info.kind = kind_of_relationship(found->type);
      info.part = part_for(*found);
    }
    // Sheets with a problem are added too, so indexes keep following workbook order.
    state->sheets.push_back(std::move(info));
    state->sheet_problems.push_back(std::move(problem));
  }

  const auto optional_part = [&](std::string_view suffix, std::string_view usual) -> std::string {
    // A relationship takes precedence over the usual path even when its part is absent. That is
    // why the callers below check contains() again and leave the table empty if it fails.
    if (const auto* r = find_by_type(relationships, suffix)) return part_for(*r);
    return zip.contains(usual) ? std::string(usual) : std::string();
  };
  if (const auto part = optional_part("sharedStrings", "xl/sharedStrings.xml");
      !part.empty() && zip.contains(part)) {
    auto strings = detail::read_shared_strings(zip, part);
    if (!strings) return std::unexpected(std::move(strings.error()));
    state->strings = std::move(*strings);
  }
  if (const auto part = optional_part("styles", "xl/styles.xml"); !part.empty() && zip.contains(part)) {
    auto date_styles = detail::read_date_styles(zip, part);
    if (!date_styles) return std::unexpected(std::move(date_styles.error()));
    state->date_styles = std::move(*date_styles);
  }
  return Workbook(std::move(state));
}

// Returns the kind of sheet, and the sink gets cells only if it is a worksheet. An index out of
// range or a problem recorded by open is an error.
Result<SheetKind> Workbook::read_sheet(std::size_t index, CellSink& sink) {
  if (index >= state_->sheets.size()) return fail(fmt::format("there is no sheet {}", index));
  const auto& info = state_->sheets[index];
  if (!state_->sheet_problems[index].empty()) return fail(state_->sheet_problems[index]);
  // Known non-worksheet kinds return without parsing. Other goes on, because the root element can
  // still show that the part is a worksheet.
  if (info.kind != SheetKind::Worksheet && info.kind != SheetKind::Other) return info.kind;
  return detail::read_sheet_cells(state_->archive, info.part, state_->strings, state_->date_styles, sink);
}

}  // namespace vestrel::xlsx
