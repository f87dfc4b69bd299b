// File: program_output.hpp
// What the integration tests read of a run of the program: the fixture schedule it exports from
// the fake NAS, and the log lines it writes on standard error.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"

namespace vestrel::testing {

inline const std::filesystem::path kScheduleWorkbook =
    source_dir() / "tests/integration/fixtures/schedule.xlsx";

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The messages of the log lines on standard error ("[time LEVEL target] " removed).
inline std::vector<std::string> log_messages(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(err)) {
    if (!line.starts_with("[")) continue;
    const auto end = line.find("] ");
    out.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return out;
}

}  // namespace vestrel::testing
