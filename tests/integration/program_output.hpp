// File: program_output.hpp
// The fixture schedule that the integration tests' runs of the program export from the fake NAS
// (their log lines are read with log_messages of process.hpp).
#pragma once

#include <filesystem>

#include "process.hpp"

namespace vestrel::testing {

inline const std::filesystem::path kScheduleWorkbook =
    source_dir() / "tests/integration/fixtures/schedule.xlsx";

}  // namespace vestrel::testing
