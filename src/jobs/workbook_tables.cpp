#include "jobs/workbook_tables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/logging.hpp"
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

// Decodes the UTF-8 character at text[i]; returns its length (1 for a stray byte).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + length > text.size()) length = 1;
  if (length == 1) {
    cp = b;
    return 1;
  }
  cp = b & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return length;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const auto length = decode_utf8(text, begin, cp);
    if (!is_unicode_space(cp)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    char32_t cp;
    const auto length = decode_utf8(text, start, cp);
    if (start + length != end) {
      // Not a whole character: a stray byte, which is not white space.
      break;
    }
    if (!is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// ---------------------------------------------------------------------------------------------
// Collecting a sheet

// Stable storage for the texts made while reading (numbers, dates, inline strings); shared
// strings are not copied, they stay valid as long as the workbook.
class TextArena {
 public:
  std::string_view store(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > kChunk / 4) {
      big_.push_back(std::make_unique<char[]>(text.size()));
      std::copy(text.begin(), text.end(), big_.back().get());
      return {big_.back().get(), text.size()};
    }
    if (chunks_.empty() || used_ + text.size() > kChunk) {
      chunks_.push_back(std::make_unique<char[]>(kChunk));
      used_ = 0;
    }
    char* at = chunks_.back().get() + used_;
    std::copy(text.begin(), text.end(), at);
    used_ += text.size();
    return {at, text.size()};
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{64} * 1024;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<std::unique_ptr<char[]>> big_;
  std::size_t used_ = 0;
};

struct StoredCell {
  std::uint32_t row;
  std::uint32_t column;
  const char* data;
  std::size_t size;
  std::string_view text() const { return {data, size}; }
};

// Collects the cells of one sheet into its table.
//
// Producers write rows top to bottom and cells left to right, and then the table is built while
// the sheet streams by: the first row is the header row, and each later row goes straight into
// its SheetRow. Two things can spoil that: cells out of order, and a cell left of the header
// row's first one (which shifts every header position). Then the collector asks for a second
// reading of the sheet in which it keeps every cell and builds the table at the end.
class SheetCollector final : public xlsx::CellSink {
 public:
  enum class Mode { Streaming, KeepAll };
  explicit SheetCollector(Mode mode) : mode_(mode) {}

  // Streaming found input it cannot handle; read the sheet again with Mode::KeepAll.
  bool needs_second_reading() const { return spoiled_; }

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
      current_ = nullptr;
      if (!headers_done_ && top_ != cell.row) finish_headers();
    }
    row_ = cell.row;
    column_ = cell.column;
    const std::size_t position = cell.column - left_;

    if (cell.row == top_) {
      if (headers_.size() <= position) headers_.resize(position + 1);
      char buffer[kNumberBuffer];
      headers_[position] = std::string(trim_unicode_space(cell_text(cell, buffer)));
      return;
    }
    if (headers_.size() <= position) extend_headers(position + 1);
    if (current_ == nullptr && rows_.size() >= kMaxSheetRows) return;  // past the cap: only the area counts
    char buffer[kNumberBuffer];
    const std::string_view text = cell_text(cell, buffer);
    if (text.empty()) return;
    if (current_ == nullptr) {
      current_ = &rows_.emplace_back();
      // Most rows fill most columns; a wide, sparse sheet must not get huge bucket arrays.
      current_->reserve(std::min<std::size_t>(headers_.size(), 16));
    }
    // Under a repeated column name the cell further right replaces the one before it. The text
    // is copied once, straight into its node.
    const auto [it, inserted] = current_->try_emplace(headers_[position], text);
    if (!inserted) it->second.assign(text);
  }

  SheetTable table(std::string name) {
    if (mode_ == Mode::KeepAll) return table_of_kept(std::move(name));
    if (top_ != 0 && !headers_done_) finish_headers();
    SheetTable table;
    table.name = std::move(name);
    table.headers = std::move(headers_);
    table.rows = std::move(rows_);
    return table;
  }

 private:
  void finish_headers() {
    for (std::size_t position = 0; position < headers_.size(); ++position) {
      if (headers_[position].empty()) headers_[position] = fmt::format("Column_{}", position + 1);
    }
    headers_done_ = true;
  }

  void extend_headers(std::size_t size) {
    while (headers_.size() < size) headers_.push_back(fmt::format("Column_{}", headers_.size() + 1));
  }

  void keep(const xlsx::Cell& cell) {
    char buffer[kNumberBuffer];
    std::string_view text = cell_text(cell, buffer);
    if (!text.empty() && !(cell.kind == xlsx::Cell::Kind::Text && cell.text_is_shared))
      text = arena_.store(text);
    left_ = std::min(left_, cell.column);
    right_ = std::max(right_, cell.column);
    cells_.push_back({cell.row, cell.column, text.data(), text.size()});
  }

  SheetTable table_of_kept(std::string name) {
    SheetTable table;
    table.name = std::move(name);
    if (cells_.empty()) return table;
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
    table.headers.resize(right_ - left_ + 1);
    std::size_t i = 0;
    for (; i < cells_.size() && cells_[i].row == top; ++i) {
      table.headers[cells_[i].column - left_] = std::string(trim_unicode_space(cells_[i].text()));
    }
    for (std::size_t position = 0; position < table.headers.size(); ++position) {
      if (table.headers[position].empty()) table.headers[position] = fmt::format("Column_{}", position + 1);
    }

    while (i < cells_.size() && table.rows.size() < kMaxSheetRows) {
      const std::uint32_t row = cells_[i].row;
      std::size_t end = i;
      std::size_t filled = 0;
      for (; end < cells_.size() && cells_[end].row == row; ++end) filled += cells_[end].size != 0 ? 1 : 0;
      if (filled > 0) {
        SheetRow& out = table.rows.emplace_back();
        out.reserve(std::min<std::size_t>(filled, 16));
        for (; i < end; ++i) {
          const auto& c = cells_[i];
          if (c.size == 0) continue;
          const auto [it, inserted] = out.try_emplace(table.headers[c.column - left_], c.data, c.size);
          if (!inserted) it->second.assign(c.data, c.size);
        }
      }
      i = end;
    }
    return table;
  }

  Mode mode_;
  bool spoiled_ = false;
  // Streaming
  std::uint32_t top_ = 0;  // 0 before the first cell
  std::uint32_t row_ = 0, column_ = 0;
  bool headers_done_ = false;
  std::vector<std::string> headers_;
  std::vector<SheetRow> rows_;
  SheetRow* current_ = nullptr;  // the row being filled, null until it has a non-empty cell
  // Keeping every cell
  TextArena arena_;
  std::vector<StoredCell> cells_;
  std::uint32_t left_ = UINT32_MAX;
  std::uint32_t right_ = 0;
};

}  // namespace

Result<std::vector<SheetTable>> read_workbook_tables(std::string_view bytes) {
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
