// vestrel-preview: shows what Vestrel reads from a schedule workbook on disk, and what a run
// would make of it, without the NAS or the render server. Standard output carries the result
// only; errors go to standard error.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "app/cli.hpp"
#include "app/preview_jobs.hpp"
#include "core/json_text.hpp"
#include "jobs/workbook_tables.hpp"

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

// One line per sheet. A row lists its cells in column order; under a repeated column name the
// cell is printed once, at the name's first position, with the value the row holds for it (which
// is how a row keeps such cells).
int print_tables(const std::vector<SheetTable>& tables) {
  std::string line;
  std::vector<std::string> cell_heads;  // per column: `["name",`, escaped once per table
  for (const auto& table : tables) {
    line.clear();
    line += "{\"name\":";
    append_json_string(line, table.name);
    line += ",\"headers\":[";
    cell_heads.resize(table.headers.size());
    for (std::size_t i = 0; i < table.headers.size(); ++i) {
      if (i > 0) line.push_back(',');
      append_json_string(line, table.headers[i]);
      cell_heads[i] = "[";
      append_json_string(cell_heads[i], table.headers[i]);
      cell_heads[i] += ',';
    }
    line += "],\"rows\":[";
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      if (r > 0) line.push_back(',');
      line.push_back('[');
      bool first = true;
      for (const SheetCell& cell : table.rows[r]) {
        if (!first) line.push_back(',');
        first = false;
        line += cell_heads[cell.column];
        append_json_string(line, cell.text());
        line.push_back(']');
      }
      line.push_back(']');
      // Large sheets: hand the text over in pieces rather than holding the whole line.
      if (line.size() > (1 << 16)) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        line.clear();
      }
    }
    line += "]}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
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
  if (help) {
    std::fputs(help_text(program).c_str(), stdout);
    return 0;
  }
  if (version) {
    std::fputs(fmt::format("vestrel-preview {}\n", kVersion).c_str(), stdout);
    return 0;
  }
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
