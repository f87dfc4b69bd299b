// File: program_output.hpp
// The fixture schedule that the integration tests' runs of the program export from the fake NAS
// (their log lines are read with log_messages of process.hpp), and the settings those runs use.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fixture_schedule.hpp"
#include "process.hpp"

namespace vestrel::testing {

inline const std::filesystem::path kScheduleWorkbook =
    source_dir() / "tests/integration/fixtures/schedule.xlsx";

// A complete configuration for a run of the fixture: the NAS at `nas_url`, the render server's
// collection at `jobs_url`, and the template settings the golden job documents were made with.
inline std::map<std::string, std::optional<std::string>> fixture_run_env(std::string_view nas_url,
                                                                         std::string_view jobs_url) {
  auto env = full_config_env(nas_url, jobs_url);
  const auto config = fixture_config();
  env["OUTPUT_FOLDER"] = config.output_folder;
  env["TEMPLATE_DOUBLE_SRC"] = config.template_double_src;
  env["TEMPLATE_SINGLE_SRC"] = config.template_single_src;
  env["TEMPLATE_COMPOSITION"] = config.template_composition;
  env["TEMPLATE_OUTPUT_MODULE"] = config.template_output_module;
  env["TEMPLATE_OUTPUT_EXT"] = config.template_output_ext;
  return env;
}

}  // namespace vestrel::testing
