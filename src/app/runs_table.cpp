/*
 * Lists recorded runs as aligned text. The journal is opened only if its file exists, its newest
 * runs are fetched, and each becomes a row of strings. Column widths are measured over all rows
 * before a line is built, since padding depends on the widest cell. The journal cannot tell a
 * running process from a dead one, so a run without an end is checked against this host's
 * processes while the table is made.
 */
#include "app/runs_table.hpp"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "app/command_line.hpp"

namespace vestrel {

namespace {

// Floors to whole seconds first, because to_time_t may round or truncate finer times. The
// formatted text is 19 characters for a four-digit year, well within the buffer.
std::string local_time(journal::Time time) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(text, n);
}

std::string_view how_text(journal::StartedHow how) {
  switch (how) {
    case journal::StartedHow::once:
      return "once";
    case journal::StartedHow::dashboard:
      return "dashboard";
    case journal::StartedHow::dry_run:
      return "dry run";
  }
  // Reached only by a value outside the enumerators above.
  return "?";
}

std::string this_host() {
  char name[HOST_NAME_MAX + 1] = {};
  // The zeroed last byte is kept out of the call, so even a truncated name ends in a terminator.
  // On failure the host is empty, and a run recorded under a host name then does not match it.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// A run without an end whose process is known to be gone: it was killed or crashed.
bool interrupted(const journal::RunSummary& run, const std::string& host) {
  // A pid means something only on its own host. Zero and negative values would make kill address
  // process groups, and one above INT_MAX would change in the cast.
  if (run.host != host || run.pid <= 0 || run.pid > INT_MAX) return false;
  // Signal 0 delivers nothing and only checks that the process exists. Only ESRCH proves it gone:
  // EPERM means it is alive but belongs to another user.
  return ::kill(static_cast<pid_t>(run.pid), 0) != 0 && errno == ESRCH;
}

// The columns a text takes: one per code point (the table's texts are no wide characters).
std::size_t width(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the top bits 10 and are not counted: "é" is C3 A9, where C3
  // counts and A9 does not, giving 1.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string first_error_line(std::string_view report) {
  // Without a newline, find gives npos and the whole text is kept. "Error: no disk\nmore" becomes
  // "no disk".
  report = report.substr(0, report.find('\n'));
  if (report.starts_with("Error: ")) report.remove_prefix(7);
  return std::string(report);
}

}  // namespace

std::string runs_table(std::span<const journal::RunSummary> runs) {
  constexpr std::size_t kColumns = 8;
  // Right-aligned: the number and the counts.
  constexpr bool kRight[kColumns] = {true, false, false, false, true, true, true, false};
  std::vector<std::array<std::string, kColumns>> rows;
  // The heading is an ordinary row, so it takes part in the widths and the alignment.
  rows.push_back({"#", "Started", "How", "Outcome", "Submitted", "Skipped", "No logo", "Error"});
  const std::string host = this_host();
  for (const auto& run : runs) {
    std::array<std::string, kColumns> row;
    row[0] = std::to_string(run.id);
    row[1] = local_time(run.started);
    row[2] = how_text(run.started_how);
    if (run.end) {
      const auto& end = *run.end;
      row[3] = journal::to_text(end.outcome);
      row[4] = std::to_string(end.counts.jobs_submitted);
      row[5] = std::to_string(end.counts.jobs_skipped_existing);
      row[6] = std::to_string(end.counts.teams_without_logo);
      if (end.outcome == journal::Outcome::failed) row[7] = first_error_line(end.error_report);
    } else {
      row[3] = interrupted(run, host) ? "interrupted" : "running";
      row[4] = row[5] = row[6] = "-";
    }
    rows.push_back(std::move(row));
  }
  std::array<std::size_t, kColumns> widths{};
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < kColumns; ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < kColumns; ++i) {
      if (i > 0) line += "  ";
      // Cannot go below zero, as the width is the maximum over these same rows. With headings
      // aside, ids 9 and 12 give width 2, so 9 gets one space before it.
      const std::size_t pad = widths[i] - width(row[i]);
      if (kRight[i]) line.append(pad, ' ');
      line += row[i];
      if (!kRight[i]) line.append(pad, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
  return out;
}

int print_recent_runs(const Config& config, std::size_t count) {
  if (config.journal.empty()) {
    std::fputs("The run journal is off (VESTREL_JOURNAL=off): no runs are recorded\n", stderr);
    return 1;
  }
  std::error_code ec;
  // Checked before opening, so a journal that does not exist yet is an ordinary answer with a
  // message, not an error. The error_code keeps the check from throwing.
  if (!std::filesystem::exists(config.journal, ec)) {
    return print_to_stdout(fmt::format("No runs recorded yet: there is no run journal {}\n", config.journal));
  }
  auto journal = journal::Journal::open(config.journal);
  if (!journal) {
    std::fputs(format_error_report(journal.error()).c_str(), stderr);
    return 1;
  }
  auto runs = journal->recent_runs(count);
  if (!runs) {
    std::fputs(format_error_report(runs.error()).c_str(), stderr);
    return 1;
  }
  // Without this an empty journal would print a bare heading line.
  if (runs->empty()) {
    return print_to_stdout(fmt::format("No runs recorded yet in the run journal {}\n", config.journal));
  }
  return print_to_stdout(runs_table(*runs));
}

}  // namespace vestrel
