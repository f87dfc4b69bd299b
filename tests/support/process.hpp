// File: process.hpp
// Test support: start a real program (vestrel, a peer server), feed it an environment, read what
// it prints while it runs, and stop it by its own PID. Peers announce readiness by printing a
// line "PORT <number>" on standard output once they listen.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vestrel::testing {

using namespace std::chrono_literals;

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program; searched on PATH when it has no "/"
  // Variables to set (a value) or remove (nullopt) on top of the inherited environment.
  std::map<std::string, std::optional<std::string>> env;
  bool clean_env = false;     // start from an environment with only PATH and HOME
  std::filesystem::path cwd;  // empty: the test's working directory
};

// The environment a program started with `options` gets, as NAME=VALUE entries.
std::vector<std::string> environment_of(const ProcessOptions& options);

class Process {
 public:
  explicit Process(ProcessOptions options);  // throws std::runtime_error when it cannot start
  ~Process();                                // SIGKILLs the process if it still runs, and reaps it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until standard output has a line for which `match` holds; returns it.
  std::optional<std::string> wait_for_line(const std::function<bool(std::string_view)>& match,
                                           std::chrono::milliseconds timeout = 30s);
  // Waits for the "PORT <n>" line of a peer and returns n (0 on timeout or early exit).
  int wait_for_port(std::chrono::milliseconds timeout = 30s);
  // Waits until standard error has a line containing `needle`.
  bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout = 30s);

  // Waits for the exit; returns the exit status (128 + signal when killed), nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 60s);
  void signal(int sig);
  bool running();

  std::string out() const;  // everything captured so far
  std::string err() const;

  struct Streams;  // output captured by the reader threads

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::shared_ptr<Streams> streams_;
  std::thread out_reader_, err_reader_;
};

struct RunResult {
  int status = -1;  // -1 when it did not end in time (it is then killed)
  std::string out;
  std::string err;
};

// Runs a program to its end.
RunResult run(ProcessOptions options, std::chrono::milliseconds timeout = 120s);

// A fresh directory below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vestrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to a file below the directory and returns its path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The built programs and the source tree, as the build wrote them down.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
std::string vestrel_binary();       // binary_dir()/vestrel
std::string preview_binary();       // binary_dir()/vestrel-preview
std::filesystem::path peers_dir();  // source_dir()/tests/peers
std::string read_file(const std::filesystem::path& path);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(std::string_view text);
// The messages of the program's log lines on standard error ("[time LEVEL target] " removed).
std::vector<std::string> log_messages(std::string_view err);

// The environment of a complete, valid configuration (every required variable set), on top of
// which a test sets what it exercises.
std::map<std::string, std::optional<std::string>> full_config_env(
    std::string_view nas_fqdn = "http://127.0.0.1:9",
    std::string_view nexrender_url = "http://127.0.0.1:9/api/v1/jobs");

}  // namespace vestrel::testing
