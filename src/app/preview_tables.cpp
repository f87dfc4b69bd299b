#include "app/preview_tables.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "app/command_line.hpp"
#include "core/json_text.hpp"

namespace vestrel::tools {

namespace {

// Standard output of the tables mode: written in large pieces straight to the descriptor, the
// mode's only output. The first write that fails ends the output and is reported.
class TablesOutput {
 public:
  TablesOutput() : buffer_(new char[kCapacity]), end_(buffer_.get()) {}

  // The position to write up to `size` bytes at; commit() takes the end of what was written.
  char* room(std::size_t size) {
    if (static_cast<std::size_t>(buffer_.get() + capacity_ - end_) < size) {
      flush();
      if (size > capacity_) {
        // A cell larger than the buffer (texts of up to 6 bytes per byte of the cell).
        capacity_ = size;
        buffer_.reset(new char[capacity_]);
        end_ = buffer_.get();
      }
    }
    return end_;
  }
  void commit(char* end) { end_ = end; }

  void append(std::string_view text) {
    char* at = room(text.size());
    std::memcpy(at, text.data(), text.size());
    commit(at + text.size());
  }

  // The exit status once everything is written.
  int finish() {
    flush();
    return error_ == 0 ? 0 : report_stdout_failure(error_);
  }

 private:
  static constexpr std::size_t kCapacity = 1 << 18;

  void flush() {
    const char* at = buffer_.get();
    while (error_ == 0 && at < end_) {
      const ssize_t n = ::write(STDOUT_FILENO, at, static_cast<std::size_t>(end_ - at));
      if (n >= 0) {
        at += n;
      } else if (errno != EINTR) {
        error_ = errno;
      }
    }
    end_ = buffer_.get();
  }

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = kCapacity;
  char* end_;
  int error_ = 0;
};

}  // namespace

// One line per sheet. A row lists its cells in column order; under a repeated column name the
// cell is printed once, at the name's first position, with the value the row holds for it (which
// is how a row keeps such cells).
int print_tables(const std::vector<SheetTable>& tables) {
  TablesOutput out;
  std::string head;
  // Per column: `["name",`, escaped once per table, and a copy in a block of its own, which a
  // row copies whole (one move, where a copy of the exact size is a call) when the text fits.
  std::vector<std::string> cell_heads;
  std::vector<std::array<char, 32>> cell_head_blocks;
  for (const auto& table : tables) {
    head = "{\"name\":";
    append_json_string(head, table.name);
    head += ",\"headers\":[";
    cell_heads.resize(table.headers.size());
    cell_head_blocks.resize(table.headers.size());
    for (std::size_t i = 0; i < table.headers.size(); ++i) {
      if (i > 0) head.push_back(',');
      append_json_string(head, table.headers[i]);
      cell_heads[i] = "[";
      append_json_string(cell_heads[i], table.headers[i]);
      cell_heads[i] += ',';
      cell_head_blocks[i].fill(0);
      cell_heads[i].copy(cell_head_blocks[i].data(), cell_head_blocks[i].size());
    }
    head += "],\"rows\":[";
    out.append(head);
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      const SheetRow& row = table.rows[r];
      // A row's room: for each cell its head, its literal and two separators; the row's own
      // brackets and separator, and what a whole block of the last head may write past it.
      std::size_t size = 3 + sizeof(cell_head_blocks[0]);
      for (const SheetCell& cell : row)
        size += cell_heads[cell.column].size() + json_string_room(cell.size) + 2;
      char* at = out.room(size);
      if (r > 0) *at++ = ',';
      *at++ = '[';
      bool first = true;
      for (const SheetCell& cell : row) {
        if (!first) *at++ = ',';
        first = false;
        const std::string& cell_head = cell_heads[cell.column];
        const auto& block = cell_head_blocks[cell.column];
        if (cell_head.size() <= block.size()) {
          std::memcpy(at, block.data(), block.size());
        } else {
          cell_head.copy(at, cell_head.size());
        }
        at = write_json_string(at + cell_head.size(), cell.text());
        *at++ = ']';
      }
      *at++ = ']';
      out.commit(at);
    }
    out.append("]}\n");
  }
  return out.finish();
}

}  // namespace vestrel::tools
