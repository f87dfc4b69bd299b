// File: workbook.hpp
// Vestrel's reader of Office Open XML workbooks (.xlsx) held in memory. It knows the package
// (zip members and relationships), the sheets in workbook order, shared strings, cell styles
// with their number formats, and typed cell values; it knows nothing of schedules.
//
// Bounded cost on hostile input: no document type or entity declarations are accepted, each
// part may inflate to at most kMaxPartSize bytes and the whole workbook to kMaxInflatedSize,
// and cell references beyond the format's grid (16384 columns, 1048576 rows) are refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vestrel::xlsx {

inline constexpr std::uint64_t kMaxPartSize = std::uint64_t{256} << 20;    // 256 MiB
inline constexpr std::uint64_t kMaxInflatedSize = std::uint64_t{1} << 30;  // 1 GiB
inline constexpr std::uint32_t kMaxColumns = 16384;
inline constexpr std::uint32_t kMaxRows = 1048576;

enum class SheetKind { Worksheet, Chartsheet, Dialogsheet, Macrosheet, Other };

// "worksheet", "chart sheet", ...: for messages.
std::string_view describe(SheetKind kind);

struct SheetInfo {
  std::string name;
  SheetKind kind = SheetKind::Worksheet;  // from the sheet's relationship; refined when read
  bool hidden = false;                    // hidden or very hidden: still a sheet like any other
  std::string part;                       // the resolved part name, empty when unresolvable
};

enum class CellError { Div0, NA, Name, Null, Num, Ref, Value, GettingData, Other };

// One cell that holds a value. The views stay valid only during the sink call.
struct Cell {
  enum class Kind {
    Text,      // shared, inline or formula string result; `text`
    IsoText,   // t="d": an ISO 8601 date-time kept as written; `text`
    Integer,   // a number written as an integer literal that fits 64 bits; `integer` (and `number`)
    Float,     // any other number; `number`
    DateTime,  // a number styled as a date or time; `number`
    Boolean,   // `boolean`
    Error,     // `error`, with the stored text (such as "#SPILL!") in `text`
  };
  std::uint32_t row = 0;     // 1-based
  std::uint32_t column = 0;  // 1-based
  Kind kind = Kind::Text;
  std::string_view text;
  bool text_is_shared = false;  // `text` is a shared string: valid as long as the Workbook
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  CellError error = CellError::Other;
};

class CellSink {
 public:
  virtual ~CellSink() = default;
  // Once, before the first cell: the size of the sheet's XML as the archive states it (0 when it
  // states none), for a sink that wants to make room ahead.
  virtual void expect(std::uint64_t xml_bytes) { static_cast<void>(xml_bytes); }
  virtual void cell(const Cell& cell) = 0;
};

struct InflateLimits {
  std::uint64_t per_part = kMaxPartSize;
  std::uint64_t total = kMaxInflatedSize;
};

class Workbook {
 public:
  // Opens the package, reads the workbook part, its relationships, shared strings and styles.
  // `bytes` must outlive the Workbook.
  static Result<Workbook> open(std::string_view bytes, InflateLimits limits = {});

  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // In workbook order, hidden sheets included.
  const std::vector<SheetInfo>& sheets() const;

  // Streams the cells holding a value of sheet `index` to `sink`, in document order (which
  // producers keep top to bottom, left to right, but nothing here relies on it). A sheet that is
  // not a worksheet delivers no cells; the kind returned says what it was.
  Result<SheetKind> read_sheet(std::size_t index, CellSink& sink);

 private:
  struct State;
  explicit Workbook(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vestrel::xlsx
