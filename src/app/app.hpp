// File: app.hpp
// The program: runtime, .env, logger, command line, configuration, then one run mode.
#pragma once

namespace vestrel {

// Runs Vestrel and returns the process exit status.
int run_app(int argc, const char* const* argv);

}  // namespace vestrel
