// vestrel-preview: shows what Vestrel reads from a schedule workbook on disk, and what a run
// would make of it, without the NAS or the render server. Standard output carries the result
// only; errors go to standard error.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "app/cli.hpp"
#include "app/preview_jobs.hpp"
#include "core/json_text.hpp"
#include "jobs/workbook_tables.hpp"
#include "vestrel/version.hpp"

namespace {

using namespace vestrel;

constexpr const char* kPreviewDescription =
    "Shows what Vestrel reads from a schedule workbook and the render jobs a run would make of it";

struct OptionHelp {
  const char* flags;
  const char* text;
};
constexpr OptionHelp kArguments[] = {
    {"<FILE>", "The workbook (.xlsx) to read"},
};
constexpr OptionHelp kOptions[] = {
    {"    --tables", "Print the workbook's tables as JSON, one sheet per line"},
    {"    --summary", "Print a summary of the jobs a run would submit"},
    {"-h, --help", "Print help"},
    {"-V, --version", "Print version"},
};

std::string usage_line(const std::string& program) {
  return fmt::format("Usage: {} [OPTIONS] <FILE>", program);
}

std::string help_text(const std::string& program) {
  std::string out = fmt::format("{}\n\n{}\n\nArguments:\n", kPreviewDescription, usage_line(program));
  for (const auto& a : kArguments) out += help_line(a.flags, a.text);
  out += "\nOptions:\n";
  for (const auto& o : kOptions) out += help_line(o.flags, o.text);
  return out;
}

int usage_error(const std::string& program, const std::string& message) {
  std::fputs(usage_error_text(usage_line(program), message).c_str(), stderr);
  return 2;
}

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

Result<std::string> read_whole_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  const auto failure = [&] {
    return fail(
        fmt::format("cannot read '{}': {}", path, std::error_code(errno, std::generic_category()).message()));
  };
  if (!file) return failure();
  std::string bytes;
  // Workbooks are read whole: size the buffer once rather than let it grow by doubling.
  if (std::fseek(file.get(), 0, SEEK_END) == 0) {
    const long size = std::ftell(file.get());
    if (size > 0) bytes.reserve(static_cast<std::size_t>(size));
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) return failure();
  }
  char buffer[1 << 16];
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return failure();
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program =
      argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string("vestrel-preview");
  bool tables_mode = false, summary_mode = false, help = false, version = false;
  std::vector<std::string> files;

  CLI::App app{kPreviewDescription, program};
  app.set_help_flag();
  app.allow_extras(false);
  auto* tables_flag = app.add_flag("--tables", tables_mode);
  auto* summary_flag = app.add_flag("--summary", summary_mode);
  auto* help_flag = app.add_flag("-h,--help", help);
  auto* version_flag = app.add_flag("-V,--version", version);
  app.add_option("file", files);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError&) {
    for (const auto& extra : app.remaining()) {
      return usage_error(program, fmt::format("unexpected argument '{}' found", extra));
    }
    return usage_error(program, "unexpected argument found");
  } catch (const CLI::ParseError& e) {
    return usage_error(program, e.what());
  }
  const std::pair<CLI::Option*, const char*> given[] = {{tables_flag, "--tables"},
                                                        {summary_flag, "--summary"},
                                                        {help_flag, "--help"},
                                                        {version_flag, "--version"}};
  for (const auto& [option, name] : given) {
    if (option->count() > 1) {
      return usage_error(program, fmt::format("the argument '{}' cannot be used multiple times", name));
    }
  }
  if (help) return print_to_stdout(help_text(program));
  if (version) return print_to_stdout(fmt::format("vestrel-preview {}\n", kVersion));
  if (tables_mode && summary_mode) {
    return usage_error(program, "the argument '--tables' cannot be used with '--summary'");
  }
  if (files.empty()) {
    return usage_error(program, "the following required arguments were not provided:\n  <FILE>");
  }
  if (files.size() > 1) return usage_error(program, fmt::format("unexpected argument '{}' found", files[1]));

  auto bytes = read_whole_file(files.front());
  if (!bytes) {
    std::fputs(fmt::format("error: {}\n", bytes.error().message()).c_str(), stderr);
    return 1;
  }
  auto read = read_workbook_tables(*bytes);
  if (!read) {
    std::fputs(fmt::format("error: {}\n", read.error().message()).c_str(), stderr);
    return 1;
  }
  bytes->clear();
  bytes->shrink_to_fit();
  // A table's texts and rows sit in a few large blocks, so freeing them at the end costs nothing.
  const std::vector<SheetTable> tables = std::move(*read);
  if (tables_mode) return print_tables(tables);
  if (summary_mode) return tools::print_job_summary(tables);
  return tools::print_job_documents(tables);
}
