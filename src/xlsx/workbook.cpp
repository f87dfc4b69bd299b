#include "xlsx/workbook.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "xlsx/detail/number_format.hpp"
#include "xlsx/detail/text_escapes.hpp"
#include "xlsx/detail/xml_parser.hpp"
#include "xlsx/detail/zip_archive.hpp"

namespace vestrel::xlsx {

using detail::find_attribute;
using detail::XmlHandler;
using detail::ZipArchive;

std::string_view describe(SheetKind kind) {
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

constexpr std::string_view kXmlSpace = " \t\r\n";

std::string_view trim_xml_space(std::string_view text) {
  const auto first = text.find_first_not_of(kXmlSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kXmlSpace) - first + 1);
}

// The last segment of a relationship type URI. Transitional and strict OOXML differ only in
// the part before it.
std::string_view type_suffix(std::string_view type) {
  const auto slash = type.rfind('/');
  return slash == std::string_view::npos ? type : type.substr(slash + 1);
}

std::string column_letters(std::uint32_t column) {
  std::string out;
  while (column > 0) {
    const auto digit = (column - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + digit));
    column = (column - 1) / 26;
  }
  return out;
}

std::string cell_name(std::uint32_t row, std::uint32_t column) {
  return fmt::format("{}{}", column_letters(column), row);
}

// ---------------------------------------------------------------------------------------------
// Package relationships

struct Relationship {
  std::string id;
  std::string type;
  std::string target;
  bool external = false;
};

class RelationshipsHandler final : public XmlHandler {
 public:
  std::vector<Relationship> relationships;

  void start_element(std::string_view name, detail::XmlAttributes attributes) override {
    if (name != "Relationship") return;
    Relationship r;
    if (const auto v = find_attribute(attributes, "Id")) r.id = *v;
    if (const auto v = find_attribute(attributes, "Type")) r.type = *v;
    if (const auto v = find_attribute(attributes, "Target")) r.target = *v;
    if (const auto v = find_attribute(attributes, "TargetMode")) r.external = *v == "External";
    relationships.push_back(std::move(r));
  }
  void end_element(std::string_view) override {}
  void text(std::string_view) override {}
};

// "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels"
std::string relationships_part(std::string_view part) {
  const auto slash = part.rfind('/');
  if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", part);
  return fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text[i] == '%' && i + 2 < text.size()) {
      const auto r = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      if (r.ec == std::errc() && r.ptr == text.data() + i + 3) {
        out.push_back(static_cast<char>(value));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Resolves a relationship target against the part that holds the relationship. Targets may be
// absolute ("/xl/worksheets/a.xml") or relative ("worksheets/a.xml", "../xl/a.xml"), and some
// producers write backslashes.
std::string resolve_target(std::string_view source_part, std::string_view target) {
  std::string path;
  if (!target.empty() && (target.front() == '/' || target.front() == '\\')) {
    path = std::string(target);
  } else {
    const auto slash = source_part.rfind('/');
    path = slash == std::string_view::npos ? std::string() : std::string(source_part.substr(0, slash + 1));
    path += target;
  }
  std::vector<std::string_view> segments;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto end = rest.find_first_of("/\\");
    const auto segment = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (const auto segment : segments) {
    if (!out.empty()) out.push_back('/');
    out.append(segment);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Workbook part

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

// ---------------------------------------------------------------------------------------------
// Rich text: the text of a shared string item (<si>) or an inline string (<is>) is the <t> right
// below it, followed by the <t> of every run (<r>); phonetic runs (<rPh>) are left out.

class RichTextCollector {
 public:
  // Call for every element start/end below the item; `depth` is 1 for the item's children.
  // Returns whether character data should now be collected.
  bool start(std::string_view name, int depth) {
    if (phonetic_depth_ == 0 && name == "rPh") phonetic_depth_ = depth;
    if (depth == 1 && name == "r") in_run_ = true;
    collecting_ = phonetic_depth_ == 0 && name == "t" && (depth == 1 || (depth == 2 && in_run_));
    return collecting_;
  }
  void end(std::string_view name, int depth) {
    collecting_ = false;
    if (depth == phonetic_depth_) phonetic_depth_ = 0;
    if (depth == 1 && name == "r") in_run_ = false;
  }
  void reset() { *this = RichTextCollector(); }

 private:
  int phonetic_depth_ = 0;
  bool in_run_ = false;
  bool collecting_ = false;
};

struct SharedStrings {
  std::string arena;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // offset, size into arena

  std::string_view at(std::size_t i) const {
    return std::string_view(arena).substr(spans[i].first, spans[i].second);
  }
};

class SharedStringsHandler final : public XmlHandler {
 public:
  // `part_size`: the inflated size the archive declares, an upper bound of the text (a hint only).
  SharedStringsHandler(SharedStrings& out, std::uint64_t part_size) : out_(out) {
    out_.arena.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(part_size, std::uint64_t{64} << 20)));
  }

  void start_element(std::string_view name, detail::XmlAttributes attributes) override {
    if (depth_ < 0) {
      if (name == "si") {
        depth_ = 0;
        start_ = out_.arena.size();
        collector_.reset();
      } else if (name == "sst") {
        if (const auto v = find_attribute(attributes, "uniqueCount")) {
          std::size_t n = 0;
          std::from_chars(v->data(), v->data() + v->size(), n);
          out_.spans.reserve(std::min<std::size_t>(n, 1 << 20));
        }
      }
      return;
    }
    ++depth_;
    wants_text_ = collector_.start(name, depth_);
  }

  void end_element(std::string_view name) override {
    if (depth_ < 0) return;
    if (depth_ == 0) {
      finish_item();
      depth_ = -1;
      return;
    }
    collector_.end(name, depth_);
    wants_text_ = false;
    --depth_;
  }

  void text(std::string_view data) override { out_.arena.append(data); }

 private:
  void finish_item() {
    std::string_view item = std::string_view(out_.arena).substr(start_);
    if (detail::may_hold_escapes(item)) {
      std::string decoded(item);
      detail::decode_escapes(decoded);
      out_.arena.resize(start_);
      out_.arena += decoded;
    }
    out_.spans.emplace_back(static_cast<std::uint32_t>(start_),
                            static_cast<std::uint32_t>(out_.arena.size() - start_));
  }

  SharedStrings& out_;
  RichTextCollector collector_;
  int depth_ = -1;  // below the current <si>; -1 outside any
  std::size_t start_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Styles: which cell formats (<cellXfs><xf>) show numbers as dates or times.

class StylesHandler final : public XmlHandler {
 public:
  std::vector<std::uint32_t> xf_format_ids;
  std::unordered_map<std::uint32_t, std::string> custom_formats;

  void start_element(std::string_view name, detail::XmlAttributes attributes) override {
    if (name == "numFmts") in_num_fmts_ = true;
    if (name == "cellXfs") {
      in_cell_xfs_ = true;
      depth_ = 0;
      return;
    }
    if (name == "numFmt" && in_num_fmts_) {
      const auto id = find_attribute(attributes, "numFmtId");
      const auto code = find_attribute(attributes, "formatCode");
      if (id && code) custom_formats[parse_id(*id)] = std::string(*code);
    }
    if (!in_cell_xfs_) return;
    ++depth_;
    if (depth_ == 1 && name == "xf") {
      const auto id = find_attribute(attributes, "numFmtId");
      xf_format_ids.push_back(id ? parse_id(*id) : 0);
    }
  }
  void end_element(std::string_view name) override {
    if (name == "numFmts") in_num_fmts_ = false;
    if (!in_cell_xfs_) return;
    if (depth_ == 0 && name == "cellXfs") {
      in_cell_xfs_ = false;
      return;
    }
    --depth_;
  }
  void text(std::string_view) override {}

  std::vector<bool> date_styles() const {
    std::vector<bool> out;
    out.reserve(xf_format_ids.size());
    for (const auto id : xf_format_ids) {
      const auto custom = custom_formats.find(id);
      out.push_back(custom != custom_formats.end() ? detail::is_date_format_code(custom->second)
                                                   : detail::is_builtin_date_format(id));
    }
    return out;
  }

 private:
  static std::uint32_t parse_id(std::string_view text) {
    std::uint32_t id = 0;
    std::from_chars(text.data(), text.data() + text.size(), id);
    return id;
  }
  bool in_num_fmts_ = false;
  bool in_cell_xfs_ = false;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Worksheet cells

std::optional<CellError> error_of(std::string_view text) {
  static constexpr std::pair<std::string_view, CellError> kErrors[] = {
      {"#DIV/0!", CellError::Div0},  {"#N/A", CellError::NA},
      {"#NAME?", CellError::Name},   {"#NULL!", CellError::Null},
      {"#NUM!", CellError::Num},     {"#REF!", CellError::Ref},
      {"#VALUE!", CellError::Value}, {"#GETTING_DATA", CellError::GettingData},
  };
  for (const auto& [name, error] : kErrors) {
    if (name == text) return error;
  }
  return std::nullopt;
}

SheetKind kind_of_root(std::string_view root) {
  if (root == "worksheet") return SheetKind::Worksheet;
  if (root == "chartsheet") return SheetKind::Chartsheet;
  if (root == "dialogsheet") return SheetKind::Dialogsheet;
  if (root == "macrosheet") return SheetKind::Macrosheet;
  return SheetKind::Other;
}

SheetKind kind_of_relationship(std::string_view type) {
  const auto suffix = type_suffix(type);
  if (suffix == "worksheet") return SheetKind::Worksheet;
  if (suffix == "chartsheet") return SheetKind::Chartsheet;
  if (suffix == "dialogsheet") return SheetKind::Dialogsheet;
  if (suffix == "macrosheet" || suffix == "xlMacrosheet" || suffix == "xlIntlMacrosheet")
    return SheetKind::Macrosheet;
  return SheetKind::Other;
}

class SheetHandler final : public XmlHandler {
 public:
  SheetHandler(const SharedStrings& strings, const std::vector<bool>& date_styles, CellSink& sink)
      : strings_(strings), date_styles_(date_styles), sink_(sink) {}

  SheetKind kind = SheetKind::Worksheet;

  void start_element(std::string_view name, detail::XmlAttributes attributes) override {
    if (!seen_root_) {
      seen_root_ = true;
      kind = kind_of_root(name);
      if (kind != SheetKind::Worksheet) finish();
      return;
    }
    if (in_cell_) {
      ++cell_depth_;
      if (in_inline_) {
        wants_text_ = inline_text_.start(name, cell_depth_ - 1);
      } else if (cell_depth_ == 1 && name == "v") {
        has_value_ = true;
        wants_text_ = true;
        value_.clear();
      } else if (cell_depth_ == 1 && name == "is") {
        in_inline_ = true;
        has_inline_ = true;
        inline_text_.reset();
        value_inline_.clear();
      }
      return;
    }
    if (name == "c" && in_row_) {
      start_cell(attributes);
    } else if (name == "row" && in_sheet_data_) {
      start_row(attributes);
    } else if (name == "sheetData") {
      in_sheet_data_ = true;
    }
  }

  void end_element(std::string_view name) override {
    if (in_cell_) {
      if (cell_depth_ == 0) {
        end_cell();
        return;
      }
      if (in_inline_) {
        if (cell_depth_ == 1) {
          in_inline_ = false;
        } else {
          inline_text_.end(name, cell_depth_ - 1);
        }
      }
      wants_text_ = false;
      --cell_depth_;
      return;
    }
    if (name == "row") {
      in_row_ = false;
    } else if (name == "sheetData") {
      in_sheet_data_ = false;
    }
  }

  void text(std::string_view data) override {
    if (in_inline_) {
      value_inline_.append(data);
    } else {
      value_.append(data);
    }
  }

 private:
  enum class Type { Number, Shared, Inline, FormulaString, Boolean, Error, Date, Unknown };

  static Type type_of(std::optional<std::string_view> t) {
    if (!t) return Type::Number;
    const std::string_view v = *t;
    if (v == "s") return Type::Shared;
    if (v == "n") return Type::Number;
    if (v == "str") return Type::FormulaString;
    if (v == "inlineStr") return Type::Inline;
    if (v == "b") return Type::Boolean;
    if (v == "e") return Type::Error;
    if (v == "d") return Type::Date;
    return Type::Unknown;
  }

  void start_row(detail::XmlAttributes attributes) {
    in_row_ = true;
    std::uint32_t row = row_ + 1;
    if (const auto r = find_attribute(attributes, "r")) {
      const std::string_view text = trim_xml_space(*r);
      std::uint32_t value = 0;
      const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
      if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value == 0) {
        return stop(fmt::format("invalid row number '{}'", *r));
      }
      row = value;
    }
    if (row > kMaxRows)
      return stop(fmt::format("row {} is beyond the last row of a sheet ({})", row, kMaxRows));
    row_ = row;
    column_ = 0;
  }

  void start_cell(detail::XmlAttributes attributes) {
    in_cell_ = true;
    cell_depth_ = 0;
    has_value_ = false;
    has_inline_ = false;
    in_inline_ = false;
    date_style_ = false;
    // The hot path: one pass over the attributes, which are short in practice.
    std::optional<std::string_view> type, style, reference;
    for (const auto& a : attributes) {
      if (a.name.size() != 1) continue;
      switch (a.name[0]) {
        case 't':
          type = a.value;
          break;
        case 's':
          style = a.value;
          break;
        case 'r':
          reference = a.value;
          break;
        default:
          break;
      }
    }
    type_ = type_of(type);
    if (style) {
      std::size_t index = 0;
      const auto end = style->data() + style->size();
      if (std::from_chars(style->data(), end, index).ec == std::errc() && index < date_styles_.size()) {
        date_style_ = date_styles_[index];
      }
    }
    std::uint32_t column = column_ + 1;
    if (reference && !parse_reference(*reference, column)) return;
    if (column > kMaxColumns) {
      return stop(fmt::format("column {} is beyond the last column of a sheet ({})", column, kMaxColumns));
    }
    column_ = column;
  }

  // "B12": the column, and the row when it is given (it then overrides the row's own count).
  bool parse_reference(std::string_view text, std::uint32_t& column) {
    std::size_t i = 0;
    std::uint64_t letters = 0;
    while (i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) {
      const char c = static_cast<char>(text[i] & ~0x20);
      letters = letters * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
      if (letters > kMaxColumns) {
        stop(fmt::format("cell reference '{}' is beyond the last column of a sheet", text));
        return false;
      }
      ++i;
    }
    if (i == 0) {
      stop(fmt::format("invalid cell reference '{}'", text));
      return false;
    }
    if (i < text.size()) {
      std::uint32_t row = 0;
      const auto result = std::from_chars(text.data() + i, text.data() + text.size(), row);
      if (result.ec != std::errc() || result.ptr != text.data() + text.size() || row == 0) {
        stop(fmt::format("invalid cell reference '{}'", text));
        return false;
      }
      if (row > kMaxRows) {
        stop(fmt::format("cell reference '{}' is beyond the last row of a sheet", text));
        return false;
      }
      row_ = row;
    }
    column = static_cast<std::uint32_t>(letters);
    return true;
  }

  void end_cell() {
    in_cell_ = false;
    wants_text_ = false;
    Cell cell;
    cell.row = row_;
    cell.column = column_;
    if (has_inline_ && (type_ == Type::Inline || type_ == Type::Unknown || !has_value_)) {
      cell.kind = Cell::Kind::Text;
      cell.text = escaped_text(value_inline_);
      sink_.cell(cell);
      return;
    }
    if (!has_value_) return;  // a styled but empty cell, or a formula without a stored result
    switch (type_) {
      case Type::Shared: {
        const auto text = trim_xml_space(value_);
        if (text.empty()) return;
        std::size_t index = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), index);
        if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
          return stop(
              fmt::format("invalid shared string index '{}' in cell {}", text, cell_name(row_, column_)));
        }
        if (index >= strings_.spans.size()) {
          return stop(fmt::format("shared string {} does not exist (the workbook has {}) in cell {}", index,
                                  strings_.spans.size(), cell_name(row_, column_)));
        }
        cell.kind = Cell::Kind::Text;
        cell.text = strings_.at(index);
        cell.text_is_shared = true;
        break;
      }
      case Type::FormulaString:
      case Type::Inline:
      case Type::Unknown:
        cell.kind = Cell::Kind::Text;
        cell.text = escaped_text(value_);
        break;
      case Type::Date: {
        const auto text = trim_xml_space(value_);
        if (text.empty()) return;
        cell.kind = Cell::Kind::IsoText;
        cell.text = text;
        break;
      }
      case Type::Boolean: {
        const auto text = trim_xml_space(value_);
        if (text.empty()) return;
        if (text == "1" || text == "true") {
          cell.boolean = true;
        } else if (text != "0" && text != "false") {
          return stop(fmt::format("invalid boolean '{}' in cell {}", text, cell_name(row_, column_)));
        }
        cell.kind = Cell::Kind::Boolean;
        break;
      }
      case Type::Error: {
        const auto text = trim_xml_space(value_);
        if (text.empty()) return;
        cell.kind = Cell::Kind::Error;
        cell.text = text;
        cell.error = error_of(text).value_or(CellError::Other);
        break;
      }
      case Type::Number:
        if (!read_number(cell)) return;
        break;
    }
    sink_.cell(cell);
  }

  // False when there is no number (an empty <v/>) or when parsing stopped.
  bool read_number(Cell& cell) {
    std::string_view text = trim_xml_space(value_);
    if (text.empty()) return false;
    if (text.front() == '+') text.remove_prefix(1);
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    const auto as_integer = std::from_chars(begin, end, cell.integer);
    if (as_integer.ec == std::errc() && as_integer.ptr == end) {
      cell.number = static_cast<double>(cell.integer);
      cell.kind = date_style_ ? Cell::Kind::DateTime : Cell::Kind::Integer;
      return true;
    }
    const auto as_float = std::from_chars(begin, end, cell.number);
    if (as_float.ec != std::errc() || as_float.ptr != end || !std::isfinite(cell.number)) {
      stop(fmt::format("invalid number '{}' in cell {}", value_, cell_name(row_, column_)));
      return false;
    }
    cell.kind = date_style_ ? Cell::Kind::DateTime : Cell::Kind::Float;
    return true;
  }

  std::string_view escaped_text(std::string& text) {
    detail::decode_escapes(text);
    return text;
  }

  const SharedStrings& strings_;
  const std::vector<bool>& date_styles_;
  CellSink& sink_;

  bool seen_root_ = false;
  bool in_sheet_data_ = false;
  bool in_row_ = false;
  bool in_cell_ = false;
  bool in_inline_ = false;
  bool has_value_ = false;
  bool has_inline_ = false;
  bool date_style_ = false;
  int cell_depth_ = 0;
  Type type_ = Type::Number;
  std::uint32_t row_ = 0;
  std::uint32_t column_ = 0;
  std::string value_;
  std::string value_inline_;
  RichTextCollector inline_text_;
};

Status parse_part(ZipArchive& archive, std::string_view part, XmlHandler& handler) {
  auto member = archive.open_member(part);
  if (!member) return std::unexpected(std::move(member.error()));
  return detail::parse_xml(*member, handler);
}

const Relationship* find_by_type(const std::vector<Relationship>& relationships, std::string_view suffix) {
  for (const auto& r : relationships) {
    if (!r.external && type_suffix(r.type) == suffix) return &r;
  }
  return nullptr;
}

}  // namespace

struct Workbook::State {
  ZipArchive archive;
  std::vector<SheetInfo> sheets;
  std::vector<std::string> sheet_problems;  // why a sheet cannot be read, empty when it can
  SharedStrings strings;
  std::vector<bool> date_styles;
};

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
  ZipArchive& zip = state->archive;

  // The package's own relationships name the workbook part; the usual path is the fallback for
  // producers that leave them out.
  std::string named;
  if (zip.contains("_rels/.rels")) {
    RelationshipsHandler package;
    if (auto parsed = parse_part(zip, "_rels/.rels", package); !parsed)
      return std::unexpected(parsed.error());
    if (const auto* r = find_by_type(package.relationships, "officeDocument"))
      named = resolve_target("", r->target);
  }
  std::string workbook_part;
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
    RelationshipsHandler handler;
    if (auto parsed = parse_part(zip, relationships_name, handler); !parsed)
      return std::unexpected(parsed.error());
    relationships = std::move(handler.relationships);
  } else if (!book.sheets.empty()) {
    return fail(fmt::format("the workbook's relationships ('{}') are missing", relationships_name));
  }

  // A relationship target names a part; try it as written, then percent-decoded.
  const auto part_for = [&](const Relationship& r) {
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
    state->sheets.push_back(std::move(info));
    state->sheet_problems.push_back(std::move(problem));
  }

  const auto optional_part = [&](std::string_view suffix, std::string_view usual) -> std::string {
    if (const auto* r = find_by_type(relationships, suffix)) return part_for(*r);
    return zip.contains(usual) ? std::string(usual) : std::string();
  };
  if (const auto part = optional_part("sharedStrings", "xl/sharedStrings.xml");
      !part.empty() && zip.contains(part)) {
    SharedStringsHandler handler(state->strings, zip.declared_size(part));
    if (auto parsed = parse_part(zip, part, handler); !parsed) return std::unexpected(parsed.error());
    // The arena was sized to the part, and the text is smaller than its markup.
    state->strings.arena.shrink_to_fit();
    state->strings.spans.shrink_to_fit();
  }
  if (const auto part = optional_part("styles", "xl/styles.xml"); !part.empty() && zip.contains(part)) {
    StylesHandler handler;
    if (auto parsed = parse_part(zip, part, handler); !parsed) return std::unexpected(parsed.error());
    state->date_styles = handler.date_styles();
  }
  return Workbook(std::move(state));
}

Result<SheetKind> Workbook::read_sheet(std::size_t index, CellSink& sink) {
  if (index >= state_->sheets.size()) return fail(fmt::format("there is no sheet {}", index));
  const auto& info = state_->sheets[index];
  if (!state_->sheet_problems[index].empty()) return fail(state_->sheet_problems[index]);
  if (info.kind != SheetKind::Worksheet && info.kind != SheetKind::Other) return info.kind;
  SheetHandler handler(state_->strings, state_->date_styles, sink);
  if (auto parsed = parse_part(state_->archive, info.part, handler); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  return handler.kind;
}

}  // namespace vestrel::xlsx
