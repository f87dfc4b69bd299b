// Times read_workbook_tables on a workbook file against its floor: libzip inflating the same
// members in the same process, which any reader of the file must do. Prints
//   read_ms <best>  floor_ms <best>  inflated_xml_bytes <n>  cells <n>
// one "key value" pair per line, the best of the given number of rounds.
//   bench_workbook --peak-rss PROGRAM ARGS...
// runs the program once (output discarded) and prints its peak resident set in KiB. This small
// process spawns it before touching any workbook, so its own pages do not count.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "jobs/workbook_tables.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Inflates every member into one reused buffer; returns the bytes of the XML parts.
std::size_t inflate_all(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    std::fputs("bench_workbook: not a zip archive\n", stderr);
    std::exit(1);
  }
  std::size_t xml = 0;
  static char buffer[256 * 1024];
  const auto count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    std::size_t size = 0;
    zip_int64_t n;
    while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) size += static_cast<std::size_t>(n);
    zip_fclose(file);
    if (name.ends_with(".xml") || name.ends_with(".rels")) xml += size;
  }
  zip_discard(archive);
  return xml;
}

int peak_rss(char** argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "bench_workbook: cannot start %s\n", argv[0]);
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_workbook: %s failed\n", argv[0]);
    return 1;
  }
  std::printf("peak_rss_kib %ld\n", usage.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--peak-rss") return peak_rss(argv + 2);
  if (argc != 3) {
    std::fputs("usage: bench_workbook FILE.xlsx ROUNDS\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int rounds = std::max(1, std::atoi(argv[2]));

  double best_read = 1e300, best_floor = 1e300;
  std::size_t xml = 0, cells = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    xml = inflate_all(bytes);
    best_floor = std::min(best_floor, ms_since(start));

    start = Clock::now();
    auto tables = vestrel::read_workbook_tables(bytes);
    best_read = std::min(best_read, ms_since(start));
    if (!tables) {
      std::fprintf(stderr, "bench_workbook: %s\n", tables.error().message().c_str());
      return 1;
    }
    cells = 0;
    for (const auto& table : *tables) {
      for (const auto& row : table.rows) cells += row.size();
    }
  }
  std::printf("read_ms %.3f\nfloor_ms %.3f\ninflated_xml_bytes %zu\ncells %zu\n", best_read, best_floor, xml,
              cells);
  return 0;
}
