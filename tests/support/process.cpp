/*
 * Starts child programs for tests, collects their stdout and stderr on two reader threads, and
 * waits for a line, a piece of text or the end of the process. The readers append to a Streams
 * block shared with the Process, whose mutex guards the texts and closed flags and whose condition
 * variable wakes the waiting methods. wait() reaps the child once and keeps the result in status_,
 * which the other methods consult before they touch the pid. The rest supplies temporary folders,
 * build paths, a complete set of settings and log splitting.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vestrel::testing {

// Held by shared_ptr in the Process and in both readers, so it lives until the last of them lets
// go. The texts only grow, which keeps offsets into them valid between waits.
struct Process::Streams {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string out, err;
  bool out_closed = false, err_closed = false;
};

namespace {

void reader(int fd, std::shared_ptr<Process::Streams> streams, bool is_out);

}  // namespace

std::vector<std::string> environment_of(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  if (options.clean_env) {
    for (const char* name : {"PATH", "HOME", "TMPDIR"}) {
      // A name that is unset here stays unset in the child rather than becoming empty.
      if (const char* v = std::getenv(name)) vars[name] = v;
    }
  } else {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
  }
  // Applied last, so these win over both kinds of base environment; an entry without a value
  // removes the variable.
  for (const auto& [k, v] : options.env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Defined outside the anonymous namespace's declaration so that it can see Streams.
namespace {
void reader(int fd, std::shared_ptr<Process::Streams> streams, bool is_out) {
  char buffer[8192];
  while (true) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Taken after the blocking read, so a silent child never keeps out(), err() or a waiting
    // method from the lock.
    std::lock_guard lock(streams->mutex);
    // Zero is end of file and a negative count an error; both close the stream for good and wake
    // the waiters, which would otherwise sleep until their deadline.
    if (n <= 0) {
      (is_out ? streams->out_closed : streams->err_closed) = true;
      streams->changed.notify_all();
      break;
    }
    (is_out ? streams->out : streams->err).append(buffer, static_cast<std::size_t>(n));
    streams->changed.notify_all();
  }
  ::close(fd);
}
}  // namespace

Process::Process(ProcessOptions options) : streams_(std::make_shared<Streams>()) {
  if (options.argv.empty()) throw std::runtime_error("no program to start");
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input gets end of file at once instead of the test's own stdin.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lack close-on-exec, so the child keeps 1 and 2 while the original pipe
  // ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  auto env = environment_of(options);
  // These arrays point into the strings of env and options.argv, which must stay unchanged until
  // the spawn call returns.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A bare name is looked up in PATH; one with a slash is used as a path.
  const int rc = options.argv[0].find('/') == std::string::npos
                     ? ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data())
                     : ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The write ends must be closed here too, or the readers would never see end of file after the
  // child ends.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
  }
  out_reader_ = std::thread(reader, out_pipe[0], streams_, true);
  err_reader_ = std::thread(reader, err_pipe[0], streams_, false);
}

Process::~Process() {
  // A set status_ means the child is already reaped and its pid may belong to another process, so
  // no signal is sent then.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
  // Destroying a thread that is still joinable would end the test program.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

std::optional<std::string> Process::wait_for_line(const std::function<bool(std::string_view)>& match,
                                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(streams_->mutex);
  // Each call starts again at the first line, so a line found earlier is found again. With
  // "a\nbc\n" the offset goes 0, 2, 5; text without its newline is not yet offered.
  std::size_t scanned = 0;
  while (true) {
    while (true) {
      const auto nl = streams_->out.find('\n', scanned);
      if (nl == std::string::npos) break;
      std::string_view line(streams_->out.data() + scanned, nl - scanned);
      scanned = nl + 1;
      // `match` runs with the mutex held, so it must not call out() or err(), which would lock it
      // again.
      if (match(line)) return std::string(line);
    }
    // Checked after the scan, so lines written just before the stream closed still count.
    if (streams_->out_closed) return std::nullopt;
    if (streams_->changed.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

int Process::wait_for_port(std::chrono::milliseconds timeout) {
  const auto line = wait_for_line([](std::string_view l) { return l.starts_with("PORT "); }, timeout);
  // Skips the five characters of "PORT ", so "PORT 8080" gives 8080; 0 means that no such line
  // came.
  return line ? std::atoi(line->c_str() + 5) : 0;
}

bool Process::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(streams_->mutex);
  // Searches the whole text each time, because the needle may arrive split over two reads.
  while (streams_->err.find(needle) == std::string::npos) {
    if (streams_->err_closed) return false;
    if (streams_->changed.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
  return true;
}

// Polls with WNOHANG every 5 ms until the deadline; a timeout of zero still makes one check. Later
// calls return the kept status.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported the way shells do: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      // Let the readers drain what the process wrote before it ended.
      std::unique_lock lock(streams_->mutex);
      // Bounded, since a descendant that inherited the pipes can hold them open after the child
      // has ended.
      streams_->changed.wait_for(lock, 5s, [&] { return streams_->out_closed && streams_->err_closed; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Process::signal(int sig) {
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

// Reaps the child if it has just ended, so this call can also set status_ and wait for the
// readers.
bool Process::running() {
  return !status_ && !wait(0ms);
}

std::string Process::out() const {
  std::lock_guard lock(streams_->mutex);
  return streams_->out;
}

std::string Process::err() const {
  std::lock_guard lock(streams_->mutex);
  return streams_->err;
}

RunResult run(ProcessOptions options, std::chrono::milliseconds timeout) {
  Process p(std::move(options));
  RunResult result;
  if (auto status = p.wait(timeout)) {
    result.status = *status;
  } else {
    // After a timeout result.status keeps its initial value; the second wait lets the output
    // written so far be collected.
    p.signal(SIGKILL);
    p.wait(10s);
  }
  result.out = p.out();
  result.err = p.err();
  return result;
}

TempDir::TempDir(std::string_view prefix) {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / (std::string(prefix) + "-" + std::to_string(rd()));
    std::error_code ec;
    // False when the name is already taken, so a folder that exists is never adopted and another
    // number is tried.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, std::string_view content) const {
  // An absolute `relative` would replace path_ altogether and write outside the temporary folder.
  const auto file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

std::filesystem::path source_dir() {
  return VESTREL_SOURCE_DIR;
}
std::filesystem::path binary_dir() {
  return VESTREL_BINARY_DIR;
}
std::string vestrel_binary() {
  return (binary_dir() / "vestrel").string();
}
std::string preview_binary() {
  return (binary_dir() / "vestrel-preview").string();
}
std::filesystem::path peers_dir() {
  return source_dir() / "tests" / "peers";
}

// A file that cannot be opened gives an empty text, not an exception.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The entries set to nullopt make environment_of() erase those variables, so settings in the shell
// that runs the tests do not reach the child.
std::map<std::string, std::optional<std::string>> full_config_env(std::string_view nas_fqdn,
                                                                  std::string_view nexrender_url) {
  return {
      {"NAS_FQDN", std::string(nas_fqdn)},
      {"NAS_USER", "operator"},
      {"NAS_PASS", "s3cret-Pass"},
      {"NAS_FILE", "/Team Folder/Broadcast/Schedule.osheet"},
      {"NEXRENDER_API_URL", std::string(nexrender_url)},
      {"OUTPUT_FOLDER", "D:\\out"},
      {"TEMPLATE_DOUBLE_SRC", "file:///templates/double.aep"},
      {"TEMPLATE_SINGLE_SRC", "file:///templates/single.aep"},
      {"TEMPLATE_COMPOSITION", "MAIN"},
      {"TEMPLATE_OUTPUT_MODULE", "Lossless"},
      {"TEMPLATE_OUTPUT_EXT", "mov"},
      {"WEB_PORT", std::nullopt},
      {"VESTREL_LOG", std::nullopt},
      {"VESTREL_LOG_STYLE", std::nullopt},
      {"NEXRENDER_SECRET", std::nullopt},
      {"WEB_BIND", std::nullopt},
      {"WEB_USER", std::nullopt},
      {"WEB_PASSWORD", std::nullopt},
      {"WEB_LIVE", std::nullopt},
      {"FARM_POLL_ACTIVE", std::nullopt},
      {"FARM_POLL_IDLE", std::nullopt},
      {"FARM_STALL_AFTER", std::nullopt},
      {"FARM_RETRIES", std::nullopt},
      {"FARM_RETRY_DELAY", std::nullopt},
      // A test run under a service manager must not report to it on the tests' behalf.
      {"NOTIFY_SOCKET", std::nullopt},
      {"WATCHDOG_USEC", std::nullopt},
      {"WATCHDOG_PID", std::nullopt},
  };
}

// A final newline adds no empty line, but inner ones count: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Keeps the lines that start with "[" and cuts them after the first "] ", so "[x] started" gives
// "started"; a line without that mark is kept whole.
std::vector<std::string> log_messages(std::string_view err) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(err)) {
    if (!line.starts_with("[")) continue;
    const auto end = line.find("] ");
    out.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return out;
}

}  // namespace vestrel::testing
