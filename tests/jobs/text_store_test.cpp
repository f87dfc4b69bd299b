#include "jobs/text_store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vestrel {
namespace {

// Every copy keeps its bytes while the store fills blocks of every size (the mapped ones of 2 MiB
// and more among them), takes long texts in blocks of their own, fills a block made ahead and goes
// on past it, and is moved; the store moved from is used again and touches none of them.
TEST(TextStore, CopiesStayPutThroughGrowthAndMoves) {
  const std::size_t sizes[] = {0, 1, 15, 16, 2047, 2048, 2049, 4096, 70000};
  std::vector<std::string> texts;
  for (int round = 0; round < 200; ++round) {
    for (const std::size_t size : sizes) texts.emplace_back(size, static_cast<char>('a' + round % 26));
    if (round % 50 == 0) texts.emplace_back((std::size_t{1} << 20) + 1, 'z');
    if (round == 120) texts.emplace_back((std::size_t{3} << 20) + 7, 'y');
  }
  TextStore store;
  std::vector<std::string_view> views;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i == texts.size() / 3) store.reserve((std::size_t{5} << 20) + 3);
    if (i == texts.size() / 3 + 1) store.reserve(100);  // room enough already
    views.push_back(store.copy(texts[i]));
  }
  auto* aligned = store.allocate(3 * sizeof(double), alignof(double));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % alignof(double), 0U);

  TextStore moved(std::move(store));
  TextStore assigned;
  assigned.copy("dropped with the store it was in");
  assigned = std::move(moved);
  std::vector<std::string_view> later;
  for (const auto& text : texts) later.push_back(assigned.copy(text));
  for (const auto& text : texts) {
    const std::string other(text.size(), '#');
    store.copy(other);
    moved.copy(other);
  }

  ASSERT_EQ(views.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(views[i], texts[i]);
    EXPECT_EQ(later[i], texts[i]);
  }
}

}  // namespace
}  // namespace vestrel
