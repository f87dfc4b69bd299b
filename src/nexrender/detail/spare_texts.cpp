#include "nexrender/detail/spare_texts.hpp"

#include <cstddef>
#include <mutex>
#include <vector>

namespace vestrel::nexrender::detail {

namespace {

// Faulting in a fresh page took several microseconds in a virtual machine, and the pages of a
// 600 KB text (1,000 jobs) took longer to fault than to read.
// A buffer bigger than this is not kept: it would hold that much for a rare list.
constexpr std::size_t kMaxKept = std::size_t{16} << 20;

std::mutex& spares_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::string>& spares() {
  static std::vector<std::string> texts;
  return texts;
}

}  // namespace

std::string SpareTexts::take() {
  const std::scoped_lock lock(spares_mutex());
  auto& texts = spares();
  if (texts.empty()) return {};
  std::string text = std::move(texts.back());
  texts.pop_back();
  return text;
}

void SpareTexts::give(std::string&& text) {
  if (text.capacity() > kMaxKept) return;
  text.clear();
  const std::scoped_lock lock(spares_mutex());
  spares().push_back(std::move(text));
}

void SpareTexts::release() {
  std::vector<std::string> released;
  const std::scoped_lock lock(spares_mutex());
  released.swap(spares());
}

}  // namespace vestrel::nexrender::detail
