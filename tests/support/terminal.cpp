/*
 * Runs a child on a pseudo-terminal and collects the bytes it shows until the terminal closes or
 * the deadline passes, then reaps the child and works out its status. Both public runners share
 * one fork-and-read routine; the one for programs prepares its arguments first and passes a
 * function that execs. A separate parser splits a captured screen into log lines and status texts.
 */
#include "terminal.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace vestrel::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Forks with a fresh raw terminal of `columns`; in the child `child` runs and its result ends it.
TerminalRun run_with_pty(const std::function<int()>& child,
                         unsigned short columns,
                         std::chrono::milliseconds timeout) {
  termios settings{};
  cfmakeraw(&settings);
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 40;
  int master = -1;
  const auto started = Clock::now();
  const pid_t pid = ::forkpty(&master, nullptr, &settings, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  // _exit skips the exit handlers and the flushing of stdio buffers that the child copied from the
  // test, which would otherwise act twice.
  if (pid == 0) ::_exit(child());

  TerminalRun run;
  const auto deadline = started + timeout;
  char buffer[8192];
  for (;;) {
    // Worked out anew in each round, so steady output or interrupted calls cannot extend the total
    // time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    pollfd p{master, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const auto n = ::read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO: every holder of the terminal's other side has closed it
    run.screen.append(buffer, static_cast<std::size_t>(n));
  }
  int raw = 0;
  // Zero means that the child has not ended yet, which is possible even after the terminal has
  // closed.
  if (::waitpid(pid, &raw, WNOHANG) == 0) {
    if (Clock::now() < deadline) {
      ::waitpid(pid, &raw, 0);
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      // Marks the timeout, so that the SIGKILL sent here is not reported as status 137 and
      // run.status keeps its -1.
      raw = -1;
    }
  }
  run.took = Clock::now() - started;
  ::close(master);
  if (raw != -1) run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return run;
}

}  // namespace

TerminalRun run_on_terminal(const ProcessOptions& options,
                            unsigned short columns,
                            std::chrono::milliseconds timeout) {
  // execve does not search PATH, so a bare program name is refused before anything is forked.
  if (options.argv.empty() || options.argv[0].find('/') == std::string::npos) {
    throw std::runtime_error("run_on_terminal needs a program's path");
  }
  // Everything the child needs is made before the fork: it only changes directory and execs.
  auto env = environment_of(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A copy, because options is const and execve takes pointers to non-const characters.
  auto args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = options.cwd.string();
  return run_with_pty(
      [&] {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) return 126;
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails; 126 and 127 follow the shell's custom for a command that
        // cannot be run or found.
        return 127;
      },
      columns, timeout);
}

TerminalRun run_on_terminal(const std::function<int()>& child,
                            unsigned short columns,
                            std::chrono::milliseconds timeout) {
  return run_with_pty(child, columns, timeout);
}

// With E for the erasure, "E A\n S1 E S2 E" (spaces only for reading) has the pieces "", "A\nS1",
// "S2" and "". They give the line A, the statuses S1 and S2, one draw (S2, which came without a
// line) and ends_erased true.
StatusScreen read_status_screen(std::string_view screen) {
  constexpr std::string_view kErase = "\r\x1b[K";
  StatusScreen out;
  std::string_view status;  // what the previous piece left on the screen
  // start may equal the size: the empty piece after a final erasure must still be handled, as it
  // is what clears status.
  for (std::size_t start = 0; start <= screen.size();) {
    auto end = screen.find(kErase, start);
    if (end == std::string_view::npos) end = screen.size();
    std::string_view piece = screen.substr(start, end - start);
    start = end + kErase.size();
    bool had_line = false;
    for (auto nl = piece.find('\n'); nl != std::string_view::npos; nl = piece.find('\n')) {
      out.lines.emplace_back(piece.substr(0, nl));
      piece.remove_prefix(nl + 1);
      had_line = true;
    }
    status = piece;
    if (!status.empty()) {
      out.statuses.emplace_back(status);
      if (!had_line) ++out.draws;
    }
    if (end == screen.size()) break;
  }
  out.ends_erased = status.empty();
  return out;
}

}  // namespace vestrel::testing
