// libFuzzer target for the NAS replies and the masking of secrets (the work is in nas_reply_input.cpp).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto problem = vestrel::fuzz::nas_reply_input({reinterpret_cast<const char*>(data), size});
  if (!problem.empty()) {
    std::fprintf(stderr, "nas_reply: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
