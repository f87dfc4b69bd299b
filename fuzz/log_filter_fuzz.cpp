// libFuzzer target for the log filter (the work is in log_filter_input.cpp).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto problem = vestrel::fuzz::log_filter_input({reinterpret_cast<const char*>(data), size});
  if (!problem.empty()) {
    std::fprintf(stderr, "log_filter: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
