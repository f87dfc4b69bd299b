// File: harness.hpp
// Test support for the load and fault checks: the program run to its end with its peak memory
// and wall time, its log read back as messages, the node peers with their control hooks, and
// schedule workbooks of any size for the fake NAS to export.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"
#include "web_probe.hpp"

namespace vestrel::resilience {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

struct Measured {
  int status = -1;  // -1: it did not end in time and was killed
  std::string out;
  std::string err;
  long peak_rss_kib = 0;  // the process's own high-water mark, from wait4
  std::chrono::milliseconds elapsed{0};
};

// Runs `argv` (argv[0] a path) with the inherited environment plus `env`, in `cwd`, to its end.
Measured run_measured(const std::vector<std::string>& argv,
                      const Env& env,
                      const std::filesystem::path& cwd,
                      std::chrono::milliseconds timeout = 90s);

using testing::log_messages;
// The final error report: standard error from its "Error: " line on, empty when there is none.
std::string report_of(std::string_view err);
// How many messages start with `prefix`.
std::size_t count_starting(const std::vector<std::string>& messages, std::string_view prefix);
bool contains(const std::vector<std::string>& messages, std::string_view message);

// One request to a peer on loopback (its control hooks); throws when there is no answer.
web_test::Answer call(int port, std::string_view method, std::string_view target, std::string_view body = {});

// A Start sheet of `events` open rows, every one of them a two-team hockey match with logos, so
// that each gives three jobs; written as an .xlsx file below `dir`.
std::filesystem::path write_schedule(const testing::TempDir& dir, int events);

// Every setting the program needs, pointing at the given NAS and job collection.
Env program_env(int nas_port, std::string_view jobs_url);

}  // namespace vestrel::resilience
