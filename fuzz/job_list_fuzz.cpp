// libFuzzer target for the render server job list and summaries (the work is in job_list_input.cpp).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto problem = vestrel::fuzz::job_list_input({reinterpret_cast<const char*>(data), size});
  if (!problem.empty()) {
    std::fprintf(stderr, "job_list: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
