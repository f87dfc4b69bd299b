#include "jobs/text_store.hpp"

#include <algorithm>
#include <cstdint>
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
  char* at = allocate(text.size(), 1);
  std::memcpy(at, text.data(), text.size());
  return {at, text.size()};
}

char* TextStore::allocate(std::size_t size, std::size_t alignment) {
  constexpr std::size_t kFirstBlock = std::size_t{4} << 10;
  constexpr std::size_t kLargestBlock = std::size_t{1} << 20;
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(next_) % alignment;
  const std::size_t padding = misalignment == 0 ? 0 : alignment - misalignment;
  if (padding + size <= static_cast<std::size_t>(end_ - next_)) {
    char* at = next_ + padding;
    next_ = at + size;
    return at;
  }
  const std::size_t next_block = block_size_ == 0 ? kFirstBlock : std::min(block_size_ * 2, kLargestBlock);
  if (size > next_block / 2) {
    // A large request gets a block of its own, and the open block stays open. Blocks come from
    // operator new[], aligned for any object.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    return blocks_.back().get();
  }
  block_size_ = next_block;
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
  next_ = blocks_.back().get() + size;
  end_ = blocks_.back().get() + block_size_;
  return blocks_.back().get();
}

}  // namespace vestrel
