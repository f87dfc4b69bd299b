/*
 * Streams one sheet part through an XML handler and passes each cell that holds a value to a sink
 * as its closing tag is read, so no grid is built here. Start tags set the position, type and
 * style, text gathers in two buffers, and the end of the cell turns these into a typed value. Row
 * and column persist between elements, because a row or cell without a reference takes the place
 * after the previous one. Bad content stops the parse with a message, and a root other than a
 * worksheet ends it early as a success.
 */
#include "xlsx/detail/sheet_cells.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "xlsx/detail/rich_text.hpp"
#include "xlsx/detail/text_escapes.hpp"
#include "xlsx/detail/xml_parser.hpp"

namespace vestrel::xlsx::detail {

namespace {

bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Values are trimmed for every cell: a loop over the few bytes at either end.
std::string_view trim_xml_space(std::string_view text) {
  // Both scans are bounded by each other, so text of nothing but white space gives an empty view.
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && is_xml_space(text[first])) ++first;
  while (last > first && is_xml_space(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// Letters have no zero digit, so 1 is taken off before each division. For 28, 27 % 26 = 1 gives
// 'B' and 27 / 26 = 1 goes round again to put 'A' in front: "AB". Column 0 would give an empty
// string.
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

// The match is exact, case included. A text not in the table gives nullopt, which end_cell() turns
// into CellError::Other while keeping the text.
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

// The flags nest: a row counts only inside sheetData, a cell only inside a row, and once in_cell_
// is set every element belongs to that cell until its own end tag.
class SheetHandler final : public XmlHandler {
 public:
  SheetHandler(const SharedStrings& strings, const std::vector<bool>& date_styles, CellSink& sink)
      : strings_(strings), date_styles_(date_styles), sink_(sink) {}

  SheetKind kind = SheetKind::Worksheet;

  void start_element(std::string_view name, XmlAttributes attributes) override {
    if (!seen_root_) {
      seen_root_ = true;
      kind = kind_of_root(name);
      // Other kinds of sheet are not read for cells; the caller learns the kind and sees no error.
      if (kind != SheetKind::Worksheet) finish();
      return;
    }
    if (in_cell_) {
      ++cell_depth_;
      if (in_inline_) {
        // The collector counts depth from the <is> element, as the shared strings count it from
        // <si>. In <c><is><r><t> the <t> has cell_depth_ 3 and is passed on as 2.
        wants_text_ = inline_text_.start(name, cell_depth_ - 1);
      } else if (cell_depth_ == 1 && name == "v") {
        has_value_ = true;
        wants_text_ = true;
        // Text may arrive in several pieces that are appended, so the buffer must be emptied here
        // or the previous cell's value would run into this one.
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
      // Depth 0 means that no child is open, so this end tag is the cell's own.
      if (cell_depth_ == 0) {
        end_cell();
        return;
      }
      if (in_inline_) {
        // Depth 1 inside inline text is the <is> element itself. Deeper ends go to the collector
        // with the depth their start was given, so this must run before the decrement below.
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

  // A cell without a type is a number. An unrecognised type is kept apart as Unknown, which
  // end_cell() reads as text.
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

  void start_row(XmlAttributes attributes) {
    in_row_ = true;
    // The default follows the last row used: after row 5, a row without a number is 6, and the
    // first row of a sheet is 1.
    std::uint32_t row = row_ + 1;
    if (const auto r = find_attribute(attributes, "r")) {
      const std::string_view text = trim_xml_space(*r);
      std::uint32_t value = 0;
      const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text must be a number: trailing characters, overflow and 0 are all refused, as
      // rows count from 1.
      if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value == 0) {
        return stop(fmt::format("invalid row number '{}'", *r));
      }
      row = value;
    }
    if (row > kMaxRows)
      return stop(fmt::format("row {} is beyond the last row of a sheet ({})", row, kMaxRows));
    row_ = row;
    // The next cell without a reference then falls in column 1.
    column_ = 0;
  }

  void start_cell(XmlAttributes attributes) {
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
    // A style index that cannot be read or lies outside the table is no error: the cell just
    // counts as not being a date.
    if (style) {
      std::size_t index = 0;
      const auto end = style->data() + style->size();
      if (std::from_chars(style->data(), end, index).ec == std::errc() && index < date_styles_.size()) {
        date_style_ = date_styles_[index];
      }
    }
    std::uint32_t column = column_ + 1;
    // On failure parse_reference() has already stopped the parse with its own message.
    if (reference && !parse_reference(*reference, column)) return;
    // Only a counted column can fail here, since parse_reference() checks the letters it reads.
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
      // Clearing this bit makes an ASCII letter upper case, so "b12" reads as "B12".
      const char c = static_cast<char>(text[i] & ~0x20);
      // "AB" gives 1, then 1 * 26 + 2 = 28, the reverse of column_letters(). Testing the limit
      // after each letter keeps a long run of letters from overflowing.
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
      // This outlasts the cell. After "B12" a cell without a reference is C12, and a following row
      // without a number is 13.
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
    // Inline text wins when the type asks for it or is unknown, or when there is no <v>. A cell
    // typed as a number that holds both uses its <v>.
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
        // No escapes are decoded here, as that was done when the shared strings were read.
        cell.text = strings_.at(index);
        cell.text_is_shared = true;
        break;
      }
      case Type::FormulaString:
      case Type::Inline:
      case Type::Unknown:
        cell.kind = Cell::Kind::Text;
        // Unlike the other types, text is not trimmed, and an empty <v> still gives a cell.
        cell.text = escaped_text(value_);
        break;
      case Type::Date: {
        const auto text = trim_xml_space(value_);
        if (text.empty()) return;
        cell.kind = Cell::Kind::IsoText;
        // The date text is passed on as written, without being checked here.
        cell.text = text;
        break;
      }
      case Type::Boolean: {
        const auto text = trim_xml_space(value_);
        if (text.empty()) return;
        // Only these lower-case spellings are accepted, so "TRUE" stops the parse.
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
    // std::from_chars does not accept a leading plus sign.
    if (text.front() == '+') text.remove_prefix(1);
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // An integer is tried first and must use up the whole text. "12" becomes an integer, while
    // "12.5" stops at the point and goes on to the floating-point read, leaving 12 in
    // cell.integer. The kind therefore decides which field to read; for DateTime, cell.number is
    // set on both paths.
    const auto as_integer = std::from_chars(begin, end, cell.integer);
    if (as_integer.ec == std::errc() && as_integer.ptr == end) {
      cell.number = static_cast<double>(cell.integer);
      cell.kind = date_style_ ? Cell::Kind::DateTime : Cell::Kind::Integer;
      return true;
    }
    const auto as_float = std::from_chars(begin, end, cell.number);
    // std::from_chars also reads "inf" and "nan", which the finite test refuses.
    if (as_float.ec != std::errc() || as_float.ptr != end || !std::isfinite(cell.number)) {
      stop(fmt::format("invalid number '{}' in cell {}", value_, cell_name(row_, column_)));
      return false;
    }
    cell.kind = date_style_ ? Cell::Kind::DateTime : Cell::Kind::Float;
    return true;
  }

  // Decodes in place and returns a view of the same buffer, valid until that buffer next changes.
  std::string_view escaped_text(std::string& text) {
    decode_escapes(text);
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
  // Open elements below the current <c>; 0 directly inside it.
  int cell_depth_ = 0;
  Type type_ = Type::Number;
  std::uint32_t row_ = 0;
  std::uint32_t column_ = 0;
  // Kept between cells so that their memory is reused.
  std::string value_;
  std::string value_inline_;
  RichTextCollector inline_text_;
};

}  // namespace

// Cells reach the sink during the parse, so when this returns an error the sink may already hold
// the cells before the fault.
Result<SheetKind> read_sheet_cells(ZipArchive& archive,
                                   std::string_view part,
                                   const SharedStrings& strings,
                                   const std::vector<bool>& date_styles,
                                   CellSink& sink) {
  SheetHandler handler(strings, date_styles, sink);
  // A size hint given before the first cell; it is 0 when the part is missing, which parse_part()
  // then reports.
  sink.expect(archive.declared_size(part));
  if (auto parsed = parse_part(archive, part, handler); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  return handler.kind;
}

}  // namespace vestrel::xlsx::detail
