// libFuzzer target for the .env parser (the work is in dotenv_input.cpp).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto problem = vestrel::fuzz::dotenv_input({reinterpret_cast<const char*>(data), size});
  if (!problem.empty()) {
    std::fprintf(stderr, "dotenv: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
