/*
 * Runs a program to its end under a deadline, and gives tests the helpers to prepare its input and
 * read its output. run_measured() overlays the caller's variables on the test's own environment,
 * forks, sends both output streams to files and collects status, time and peak memory.
 * write_schedule() builds a small workbook through sheet_rows() and cell(), while program_env()
 * supplies settings. report_of(), count_starting() and contains() pick results out of text already
 * gathered.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "workbook_builder.hpp"

extern char** environ;

namespace vestrel::resilience {

namespace {

// Both arguments go into the XML unescaped, so they must not contain & or <.
std::string cell(std::string_view ref, std::string_view text) {
  return fmt::format(R"(<c r="{}" t="inlineStr"><is><t xml:space="preserve">{}</t></is></c>)", ref, text);
}

// One sheet's XML rows from a grid of texts (the first row is the header row).
std::string sheet_rows(const std::vector<std::vector<std::string>>& grid) {
  std::string xml;
  for (std::size_t r = 0; r < grid.size(); ++r) {
    xml += fmt::format(R"(<row r="{}">)", r + 1);
    for (std::size_t c = 0; c < grid[r].size(); ++c) {
      // Row numbers count from 1: r = 1, c = 2 gives C2. The column is a single letter, so a grid
      // may have at most 26 columns.
      xml += cell(fmt::format("{}{}", static_cast<char>('A' + c), r + 1), grid[r][c]);
    }
    xml += "</row>";
  }
  return xml;
}

}  // namespace

Measured run_measured(const std::vector<std::string>& argv,
                      const Env& env,
                      const std::filesystem::path& cwd,
                      std::chrono::milliseconds timeout) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos)
      vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // An entry without a value removes the inherited variable; one with a value replaces or adds it.
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, because growing the vector could move its
  // strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  testing::TempDir capture("vestrel-measured");
  const auto out_path = capture.path() / "out";
  const auto err_path = capture.path() / "err";
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    // Files rather than pipes, so the child cannot block on a full pipe while the parent only
    // waits for its exit.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0)
      _exit(126);
    ::execve(argp[0], argp.data(), envp.data());
    // Reached only when execve fails; it does no PATH search, so argv[0] must be a path. The 126
    // above means the output files or directory could not be set up.
    _exit(127);
  }

  // Wait on the process's exit through a pidfd, so that the test wakes when it ends.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Measured result;
  int status = 0;
  rusage usage{};
  pid_t reaped = 0;
  const auto deadline = started + timeout;
  while (reaped == 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      ::kill(pid, SIGKILL);
      reaped = ::wait4(pid, &status, 0, &usage);
      // Marks a timeout; it cannot clash with an exit status (0 to 255) or with 128 plus a signal
      // number.
      result.status = -1;
      break;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    } else {
      ::usleep(10'000);  // no pidfds on this kernel: look again shortly
    }
    // WNOHANG yields 0 while the child still runs, so a poll that ends early just goes round
    // again.
    reaped = ::wait4(pid, &status, WNOHANG, &usage);
    if (reaped > 0) {
      // A child ended by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  result.elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Filled in by the wait4 that reaped the child; Linux gives ru_maxrss in KiB.
  result.peak_rss_kib = usage.ru_maxrss;
  result.out = testing::read_file(out_path);
  result.err = testing::read_file(err_path);
  return result;
}

std::string report_of(std::string_view err) {
  // The report is written after the last log line and starts with "Error: ".
  const auto at = err.starts_with("Error: ") ? 0 : err.rfind("\nError: ");
  if (at == std::string_view::npos) return {};
  // The + 1 drops the newline that was matched: "log\nError: x" has at = 3 and returns "Error: x".
  return std::string(err.substr(at == 0 ? 0 : at + 1));
}

std::size_t count_starting(const std::vector<std::string>& messages, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m.starts_with(prefix) ? 1 : 0;
  return n;
}

bool contains(const std::vector<std::string>& messages, std::string_view message) {
  for (const auto& m : messages) {
    if (m == message) return true;
  }
  return false;
}

web_test::Answer call(int port, std::string_view method, std::string_view target, std::string_view body) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return web_test::fetch(port, method, target, headers, body);
}

std::filesystem::path write_schedule(const testing::TempDir& dir, int events) {
  std::vector<std::vector<std::string>> start = {
      {"STATE", "SPORT", "LEAGUE", "TEAM A", "TEAM B", "CHANEL", "DATA", "TIME"}};
  // The day is i + 1 in March, so events must not exceed 31 for the dates to be real.
  for (int i = 0; i < events; ++i) {
    // Distinct days keep the submission order equal to the row order.
    start.push_back(
        {"FALSE", "Hockey", "Cup", "Owls", "Hawks", "Sport 1", fmt::format("{:02}.03.2026", i + 1), "18:30"});
  }
  // Sport, team and channel names here match those in the Start rows, so rename them together.
  const std::string bytes = testing::make_workbook({
      {"SPORT", sheet_rows({{"SPORT", "LINK"}, {"Hockey", "D:\\packs\\hockey.mov"}})},
      {"TEAMS", sheet_rows({{"TEAM", "SPORT", "LINK"},
                            {"Owls", "Hockey", "D:\\logos\\owls.png"},
                            {"Hawks", "Hockey", "D:\\logos\\hawks.png"}})},
      {"CHANELL", sheet_rows({{"CHANELL", "LINK"}, {"Sport 1", "D:\\ch\\s1.png"}})},
      {"Start", sheet_rows(start)},
  });
  return dir.write(fmt::format("schedule-{}.xlsx", events), bytes);
}

Env program_env(int nas_port, std::string_view jobs_url) {
  return testing::full_config_env("http://127.0.0.1:" + std::to_string(nas_port), jobs_url);
}

}  // namespace vestrel::resilience
