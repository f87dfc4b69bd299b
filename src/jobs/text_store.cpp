#include "jobs/text_store.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vestrel {

// A moved-from store starts afresh: its open block now belongs to the other one.
TextStore::TextStore(TextStore&& other) noexcept
    : blocks_(std::exchange(other.blocks_, {})),
      next_(std::exchange(other.next_, nullptr)),
      end_(std::exchange(other.end_, nullptr)),
      block_size_(std::exchange(other.block_size_, 0)) {}

TextStore& TextStore::operator=(TextStore&& other) noexcept {
  if (this != &other) {
    blocks_ = std::exchange(other.blocks_, {});
    next_ = std::exchange(other.next_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    block_size_ = std::exchange(other.block_size_, 0);
  }
  return *this;
}

std::string_view TextStore::copy(std::string_view text) {
  if (text.empty()) return {};
  constexpr std::size_t kFirstBlock = std::size_t{4} << 10;
  constexpr std::size_t kLargestBlock = std::size_t{1} << 20;
  const std::size_t size = text.size();
  char* at = next_;
  if (size <= static_cast<std::size_t>(end_ - next_)) {
    next_ += size;
  } else {
    const std::size_t next_block = block_size_ == 0 ? kFirstBlock : std::min(block_size_ * 2, kLargestBlock);
    if (size > next_block / 2) {
      // A long text gets a block of its own, and the open block stays open.
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      at = blocks_.back().get();
    } else {
      block_size_ = next_block;
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
      at = blocks_.back().get();
      next_ = at + size;
      end_ = at + block_size_;
    }
  }
  std::memcpy(at, text.data(), size);
  return {at, size};
}

}  // namespace vestrel
