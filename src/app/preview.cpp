/*
 * Turns a command line into one of three outputs. The workbook file is read whole into memory,
 * parsed into sheet tables, and handed to one print function, whose result becomes the exit
 * status. A failed read or parse ends the program with status 1 and a line on standard error,
 * before a print function has run.
 */
#include "app/preview.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/command_line.hpp"
#include "app/preview_jobs.hpp"
#include "app/preview_tables.hpp"
#include "jobs/workbook_tables.hpp"

namespace vestrel::tools {

namespace {

Result<std::string> read_whole_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  // Takes its reason from errno at the moment it is called, so it must run right after the call
  // that failed.
  const auto failure = [&] {
    return fail(
        fmt::format("cannot read '{}': {}", path, std::error_code(errno, std::generic_category()).message()));
  };
  if (!file) return failure();
  std::string bytes;
  // Workbooks are read whole: size the buffer once rather than let it grow by doubling.
  if (std::fseek(file.get(), 0, SEEK_END) == 0) {
    // ftell gives -1 on failure, which as an unsigned size would ask for an enormous buffer; hence
    // the test.
    const long size = std::ftell(file.get());
    if (size > 0) bytes.reserve(static_cast<std::size_t>(size));
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) return failure();
  }
  char buffer[1 << 16];
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.append(buffer, n);
    // A short count means end of file or an error, which ferror tells apart below. A file of
    // exactly 65536 bytes takes a second read that returns 0.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return failure();
  return bytes;
}

}  // namespace

int run_preview(int argc, const char* const* argv) {
  bool tables_mode = false, summary_mode = false;
  std::vector<std::string> files;
  const command_line::Flag flags[] = {
      {"--tables", "Print the workbook's tables as JSON, one sheet per line", &tables_mode},
      {"--summary", "Print a summary of the jobs a run would submit", &summary_mode},
  };
  constexpr command_line::Conflict kConflicts[] = {{"--tables", "--summary"}};
  const command_line::Table table{
      .name = "vestrel-preview",
      .description =
          "Shows what Vestrel reads from a schedule workbook and the render jobs a run would make of it",
      .flags = flags,
      .conflicts = kConflicts,
      .argument = command_line::Argument{"<FILE>", "The workbook (.xlsx) to read", &files},
  };
  if (const auto exit = command_line::parse(table, argc, argv)) return command_line::finish(*exit);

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
  // clear() alone keeps the capacity; the file's bytes are given up before the output is made.
  bytes->clear();
  bytes->shrink_to_fit();
  // A table's texts and rows sit in a few large blocks, so freeing them at the end costs nothing.
  const std::vector<SheetTable> tables = std::move(*read);
  // The flags conflict, so at most one is set here and the order of the tests does not matter.
  if (tables_mode) return print_tables(tables);
  if (summary_mode) return print_job_summary(tables);
  return print_job_documents(tables);
}

}  // namespace vestrel::tools
