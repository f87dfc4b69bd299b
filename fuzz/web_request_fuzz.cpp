// libFuzzer target for raw HTTP requests to the dashboard router (the work is in
// web_request_input.cpp).
//
// The router serves fonts from a directory relative to the working directory. When it is not
// there (scripts/fuzz runs the target in its own folder of the build tree), a small one is made:
// two fonts, a folder, and links that lead out of it, which must never be followed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "inputs.hpp"
#include "web/font_directory.hpp"

namespace {

void write(const std::filesystem::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
}

void make_font_directory() {
  namespace fs = std::filesystem;
  const fs::path fonts(vestrel::web::kFontDirectory);
  std::error_code ec;
  if (fs::exists(fonts, ec)) return;
  fs::create_directories(fonts / "sub", ec);
  write(fonts / "fa-solid-900.woff2", 3000);
  write(fonts / "fa-brands-400.ttf", 17);
  write(fonts / "sub" / "nested.woff", 5);
  write(fonts.parent_path() / "outside.txt", 40);
  fs::create_symlink("../outside.txt", fonts / "link.woff2", ec);
  fs::create_directory_symlink("..", fonts / "up", ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_font_directory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto problem = vestrel::fuzz::web_request_input({reinterpret_cast<const char*>(data), size});
  if (!problem.empty()) {
    std::fprintf(stderr, "web_request: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
