#include "jobs/text_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vestrel {
namespace {

// Every copy keeps its bytes while the store fills blocks of every size, takes long texts in
// blocks of their own, and is moved; the store moved from is used again and touches none of them.
TEST(TextStore, CopiesStayPutThroughGrowthAndMoves) {
  const std::size_t sizes[] = {0, 1, 15, 16, 2047, 2048, 2049, 4096};
  std::vector<std::string> texts;
  for (int round = 0; round < 40; ++round) {
    for (const std::size_t size : sizes) texts.emplace_back(size, static_cast<char>('a' + round % 26));
    if (round % 20 == 0) texts.emplace_back((std::size_t{1} << 20) + 1, 'z');
  }
  TextStore store;
  std::vector<std::string_view> views;
  for (const auto& text : texts) views.push_back(store.copy(text));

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
