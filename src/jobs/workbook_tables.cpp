#include "jobs/workbook_tables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/logging.hpp"
#include "core/utf8.hpp"
#include "xlsx/workbook.hpp"

namespace vestrel {

namespace {

constexpr std::string_view kTarget = "vestrel::processor";

// ---------------------------------------------------------------------------------------------
// Cell text

// Days from 1970-01-01 to the civil date (proleptic Gregorian), after H. Hinnant's algorithm.
void civil_from_days(std::int64_t z, int& year, unsigned& month, unsigned& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(yoe + static_cast<std::uint64_t>(era) * 400 + (month <= 2 ? 1 : 0));
}

// The serial day count as "dd.mm.yyyy", counted from 1899-12-30 (serial 25569 is 1970-01-01).
std::size_t write_date(char* out, std::int64_t serial_days) {
  int year;
  unsigned month, day;
  civil_from_days(serial_days - 25569, year, month, day);
  // Serials 1..99999 give the years 1899 to 2173: always four digits.
  out[0] = static_cast<char>('0' + day / 10);
  out[1] = static_cast<char>('0' + day % 10);
  out[2] = '.';
  out[3] = static_cast<char>('0' + month / 10);
  out[4] = static_cast<char>('0' + month % 10);
  out[5] = '.';
  out[6] = static_cast<char>('0' + year / 1000);
  out[7] = static_cast<char>('0' + year / 100 % 10);
  out[8] = static_cast<char>('0' + year / 10 % 10);
  out[9] = static_cast<char>('0' + year % 10);
  return 10;
}

// The shortest decimal that reads back as `x`, written out in positional notation.
std::size_t write_shortest_positional(char* out, double x) {
  if (x == 0) {
    out[0] = '0';
    return 1;
  }
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  const auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);

  std::size_t n = 0;
  if (mantissa.front() == '-') {
    out[n++] = '-';
    mantissa.remove_prefix(1);
  }
  char digits[24];
  std::size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  const auto point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  if (point <= 0) {
    out[n++] = '0';
    out[n++] = '.';
    for (long i = 0; i < -point; ++i) out[n++] = '0';
    for (std::size_t i = 0; i < count; ++i) out[n++] = digits[i];
  } else if (static_cast<std::size_t>(point) >= count) {
    for (std::size_t i = 0; i < count; ++i) out[n++] = digits[i];
    for (std::size_t i = count; i < static_cast<std::size_t>(point); ++i) out[n++] = '0';
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      if (i == static_cast<std::size_t>(point)) out[n++] = '.';
      out[n++] = digits[i];
    }
  }
  return n;
}

std::string_view error_name(xlsx::CellError error, std::string_view stored) {
  switch (error) {
    case xlsx::CellError::Div0:
      return "Div0";
    case xlsx::CellError::NA:
      return "NA";
    case xlsx::CellError::Name:
      return "Name";
    case xlsx::CellError::Null:
      return "Null";
    case xlsx::CellError::Num:
      return "Num";
    case xlsx::CellError::Ref:
      return "Ref";
    case xlsx::CellError::Value:
      return "Value";
    case xlsx::CellError::GettingData:
      return "GettingData";
    case xlsx::CellError::Other:
      break;
  }
  return stored;  // an error kind newer than this list (#SPILL!, #CALC!): as stored
}

// Big enough for any double in positional notation (309 integer digits, or 324 after the point).
constexpr std::size_t kNumberBuffer = 400;
// The most room a table makes ahead of its rows, whatever its sheet's XML is said to take.
constexpr std::uint64_t kMaxReserve = std::uint64_t{64} << 20;

// The text of a cell. Uses `buffer` for texts made here; views into the cell otherwise.
std::string_view cell_text(const xlsx::Cell& cell, char* buffer) {
  using Kind = xlsx::Cell::Kind;
  switch (cell.kind) {
    case Kind::Text:
    case Kind::IsoText:
      return cell.text;
    case Kind::Boolean:
      return cell.boolean ? "TRUE" : "FALSE";
    case Kind::Error:
      return error_name(cell.error, cell.text);
    case Kind::Integer: {
      if (cell.integer >= 1 && cell.integer <= 99999) return {buffer, write_date(buffer, cell.integer)};
      const auto r = std::to_chars(buffer, buffer + kNumberBuffer, cell.integer);
      return {buffer, static_cast<std::size_t>(r.ptr - buffer)};
    }
    case Kind::Float:
    case Kind::DateTime:
      // Numbers in this range are dates whatever their style: the schedule keeps its dates as
      // plain serial numbers as often as styled ones.
      if (cell.number >= 1 && cell.number < 100000) {
        return {buffer, write_date(buffer, static_cast<std::int64_t>(std::trunc(cell.number)))};
      }
      return {buffer, write_shortest_positional(buffer, cell.number)};
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Header names

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// A byte that starts no well-formed character is not white space.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const auto length = utf8::decode(text, begin, cp);
    if (length == 0 || !is_unicode_space(cp)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    char32_t cp;
    const auto length = utf8::decode(text, start, cp);
    if (length == 0 || start + length != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// ---------------------------------------------------------------------------------------------
// Collecting a sheet

struct StoredCell {
  std::uint32_t row;
  std::uint32_t column;
  const char* data;
  std::size_t size;
  std::string_view text() const { return {data, size}; }
};

}  // namespace

namespace jobs::detail {

// Collects the cells of one sheet into its table.
//
// Producers write rows top to bottom and cells left to right, and then the table is built while
// the sheet streams by: the first row is the header row, and each later row goes straight into
// the table. Two things can spoil that: cells out of order, and a cell left of the header row's
// first one (which shifts every header position). Then the collector asks for a second reading
// of the sheet in which it keeps every cell and builds the table at the end.
//
// Either way a data cell's text is copied into the table's arena once, and the row's cells are
// gathered here until the row ends; then they are copied into the arena as one run.
class SheetCollector final : public xlsx::CellSink {
 public:
  enum class Mode { Streaming, KeepAll };
  explicit SheetCollector(Mode mode) : mode_(mode) {}

  // Streaming found input it cannot handle; read the sheet again with Mode::KeepAll.
  bool needs_second_reading() const { return spoiled_; }

  // The table's texts and rows take about as many bytes as the sheet's XML, usually fewer.
  void expect(std::uint64_t xml_bytes) override {
    if (mode_ == Mode::Streaming)
      table_.arena_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(xml_bytes, kMaxReserve)));
  }

  void cell(const xlsx::Cell& cell) override {
    if (mode_ == Mode::KeepAll) return keep(cell);
    if (spoiled_) return;
    if (top_ != 0 && !(cell.row > row_ || (cell.row == row_ && cell.column > column_))) {
      spoiled_ = true;
      return;
    }
    if (top_ == 0) {
      top_ = cell.row;
      left_ = cell.column;
    } else if (cell.column < left_) {
      spoiled_ = true;
      return;
    }
    if (cell.row != row_) {
      end_row(row_);
      if (!headers_done_ && top_ != cell.row) finish_headers();
    }
    row_ = cell.row;
    column_ = cell.column;
    const std::size_t position = cell.column - left_;
    auto& headers = table_.headers;
    char buffer[kNumberBuffer];

    if (cell.row == top_) {
      if (headers.size() <= position) headers.resize(position + 1);
      headers[position] = std::string(trim_unicode_space(cell_text(cell, buffer)));
      return;
    }
    if (headers.size() <= position) extend_headers(position + 1);
    // Past the cap only the area counts.
    if (row_cells_.empty() && table_.rows.size() >= kMaxSheetRows) return;
    const std::string_view text = cell_text(cell, buffer);
    if (text.empty()) return;
    add_cell(first_column_[position], table_.arena_.copy(text));
  }

  SheetTable table(std::string name) {
    if (mode_ == Mode::KeepAll) {
      build_from_kept();
    } else {
      if (top_ != 0 && !headers_done_) finish_headers();
      end_row(row_);
    }
    table_.name = std::move(name);
    return std::move(table_);
  }

 private:
  // Names the empty headers and finds the first column of every header name.
  void finish_headers() {
    auto& headers = table_.headers;
    first_column_.clear();
    for (std::size_t position = 0; position < headers.size(); ++position) {
      if (headers[position].empty()) headers[position] = fmt::format("Column_{}", position + 1);
      first_column_.push_back(first_column_of(position));
    }
    headers_done_ = true;
  }

  // Data cells right of the header row widen the table with named columns.
  void extend_headers(std::size_t size) {
    auto& headers = table_.headers;
    while (headers.size() < size) {
      headers.push_back(fmt::format("Column_{}", headers.size() + 1));
      first_column_.push_back(first_column_of(headers.size() - 1));
    }
  }

  ColumnIndex first_column_of(std::size_t position) {
    return first_by_name_.try_emplace(table_.headers[position], static_cast<ColumnIndex>(position))
        .first->second;
  }

  // Cells come left to right, so a cell goes to the row's end unless its header name repeats
  // one further left: then it takes the name's first column, replacing what the row held there.
  void add_cell(ColumnIndex column, std::string_view text) {
    if (row_cells_.empty() || row_cells_.back().column < column) {
      row_cells_.emplace_back(column, text);
      return;
    }
    const auto at = std::ranges::lower_bound(row_cells_, column, {}, &SheetCell::column);
    if (at != row_cells_.end() && at->column == column) {
      *at = SheetCell(column, text);
    } else {
      row_cells_.insert(at, SheetCell(column, text));
    }
  }

  void end_row(std::uint32_t number) {
    if (row_cells_.empty()) return;
    table_.append_row(row_cells_, number);
    row_cells_.clear();
  }

  void keep(const xlsx::Cell& cell) {
    char buffer[kNumberBuffer];
    std::string_view text = cell_text(cell, buffer);
    // Shared strings stay valid as long as the workbook: only the texts made here are copied.
    if (!text.empty() && !(cell.kind == xlsx::Cell::Kind::Text && cell.text_is_shared))
      text = kept_texts_.copy(text);
    left_ = std::min(left_, cell.column);
    right_ = std::max(right_, cell.column);
    cells_.push_back({cell.row, cell.column, text.data(), text.size()});
  }

  void build_from_kept() {
    if (cells_.empty()) return;
    // Sort by position; of two cells at one place the later one wins.
    std::stable_sort(cells_.begin(), cells_.end(), [](const StoredCell& a, const StoredCell& b) {
      return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    std::vector<StoredCell> unique;
    unique.reserve(cells_.size());
    for (const auto& c : cells_) {
      if (!unique.empty() && unique.back().row == c.row && unique.back().column == c.column) {
        unique.back() = c;
      } else {
        unique.push_back(c);
      }
    }
    cells_ = std::move(unique);

    const std::uint32_t top = cells_.front().row;
    auto& headers = table_.headers;
    headers.resize(right_ - left_ + 1);
    std::size_t i = 0;
    for (; i < cells_.size() && cells_[i].row == top; ++i) {
      headers[cells_[i].column - left_] = std::string(trim_unicode_space(cells_[i].text()));
    }
    finish_headers();

    while (i < cells_.size() && table_.rows.size() < kMaxSheetRows) {
      const std::uint32_t row = cells_[i].row;
      for (; i < cells_.size() && cells_[i].row == row; ++i) {
        const auto& c = cells_[i];
        if (c.size != 0) add_cell(first_column_[c.column - left_], table_.arena_.copy(c.text()));
      }
      end_row(row);
    }
  }

  Mode mode_;
  bool spoiled_ = false;
  SheetTable table_;
  std::vector<ColumnIndex> first_column_;  // per position: the first position of its header name
  std::unordered_map<std::string, ColumnIndex> first_by_name_;
  std::vector<SheetCell> row_cells_;  // the row being read, in column order
  bool headers_done_ = false;
  // Streaming
  std::uint32_t top_ = 0;  // 0 before the first cell
  std::uint32_t row_ = 0, column_ = 0;
  // Keeping every cell
  TextStore kept_texts_;
  std::vector<StoredCell> cells_;
  std::uint32_t left_ = UINT32_MAX;
  std::uint32_t right_ = 0;
};

}  // namespace jobs::detail

// ---------------------------------------------------------------------------------------------
// The table

SheetCell* SheetTable::cells(std::size_t count) {
  return reinterpret_cast<SheetCell*>(arena_.allocate(count * sizeof(SheetCell), alignof(SheetCell)));
}

void SheetTable::append_row(std::span<const SheetCell> cells, std::uint32_t number) {
  if (cells.empty()) {
    rows.emplace_back(nullptr, 0, number);
    return;
  }
  SheetCell* out = this->cells(cells.size());
  std::uninitialized_copy(cells.begin(), cells.end(), out);
  rows.emplace_back(out, cells.size(), number);
}

SheetTable::SheetTable(const SheetTable& other) : name(other.name), headers(other.headers) {
  rows.reserve(other.rows.size());
  std::vector<SheetCell> cells;
  for (const SheetRow& row : other.rows) {
    cells.assign(row.begin(), row.end());
    for (auto& cell : cells) cell = SheetCell(cell.column, arena_.copy(cell.text()));
    append_row(cells, row.number());
  }
}

SheetTable& SheetTable::operator=(const SheetTable& other) {
  if (this != &other) *this = SheetTable(other);
  return *this;
}

ColumnIndex SheetTable::column(std::string_view header) const {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i] == header) return static_cast<ColumnIndex>(i);
  }
  return kNoColumn;
}

SheetTable::SheetTable(std::string name,
                       std::vector<std::string> headers,
                       const std::vector<NamedCells>& rows)
    : name(std::move(name)), headers(std::move(headers)) {
  for (const auto& cells : rows) add_row(cells);
}

void SheetTable::add_row(const NamedCells& cells) {
  std::vector<SheetCell> row;
  for (const auto& [header, text] : cells) {
    if (text.empty()) continue;
    ColumnIndex column = this->column(header);
    if (column == kNoColumn) {
      column = static_cast<ColumnIndex>(headers.size());
      headers.push_back(header);
    }
    const std::string_view kept = arena_.copy(text);
    const auto at = std::ranges::lower_bound(row, column, {}, &SheetCell::column);
    if (at != row.end() && at->column == column) {
      *at = SheetCell(column, kept);
    } else {
      row.insert(at, SheetCell(column, kept));
    }
  }
  append_row(row, static_cast<std::uint32_t>(rows.size() + 2));
}

bool operator==(const SheetRow& a, const SheetRow& b) {
  return std::ranges::equal(a, b);
}

// ---------------------------------------------------------------------------------------------
// The workbook

Result<std::vector<SheetTable>> read_workbook_tables(std::string_view bytes) {
  using jobs::detail::SheetCollector;
  log::info(kTarget, "Parsing Excel workbook from memory...");
  auto workbook = xlsx::Workbook::open(bytes);
  if (!workbook)
    return fail(fmt::format("Failed to open workbook from memory: {}", workbook.error().message()));

  std::vector<SheetTable> tables;
  tables.reserve(workbook->sheets().size());
  for (std::size_t index = 0; index < workbook->sheets().size(); ++index) {
    const auto& name = workbook->sheets()[index].name;
    log::debug(kTarget, "Processing sheet: '{}'", name);
    SheetCollector streaming(SheetCollector::Mode::Streaming);
    auto kind = workbook->read_sheet(index, streaming);
    std::optional<SheetCollector> keeping;
    if (kind && streaming.needs_second_reading()) {
      keeping.emplace(SheetCollector::Mode::KeepAll);
      kind = workbook->read_sheet(index, *keeping);
    }
    if (!kind) return fail(fmt::format("Failed to read sheet '{}': {}", name, kind.error().message()));
    if (*kind != xlsx::SheetKind::Worksheet) {
      log::warn(kTarget, "Sheet '{}' is a {}, not a worksheet: it reads as an empty table", name,
                xlsx::describe(*kind));
    }
    tables.push_back(keeping ? keeping->table(name) : streaming.table(name));
  }
  return tables;
}

const SheetTable* find_sheet(const std::vector<SheetTable>& tables, std::string_view name) {
  for (const auto& table : tables) {
    if (table.name == name) return &table;
  }
  return nullptr;
}

}  // namespace vestrel
