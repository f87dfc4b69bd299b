#include "jobs/text_store.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace vestrel {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

// The table of a large workbook fills megabytes at once. Faulting them in 4 KiB at a time cost
// about 1.1 ms for 4 MiB on a virtual machine, a huge page at a time 0.05 ms, so a large block is
// mapped on a 2 MiB boundary and offered to the kernel's transparent huge pages (where they are
// off, it is ordinary memory). Only what is touched is backed, so at most the last huge page of a
// block goes partly unused.
TextStore::Block TextStore::new_block(std::size_t size) {
  if (size < kHugePage) return Block(new char[size]);
  const std::size_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  // Keep the aligned middle; give back what lies on either side of it.
  char* start = static_cast<char*>(raw);
  const std::size_t head = (kHugePage - reinterpret_cast<std::uintptr_t>(start) % kHugePage) % kHugePage;
  char* aligned = start + head;
  if (head > 0) ::munmap(start, head);
  ::munmap(aligned + length, kHugePage - head);
#ifdef MADV_HUGEPAGE
  ::madvise(aligned, length, MADV_HUGEPAGE);
#endif
  return Block(aligned, FreeBlock{length});
}

void TextStore::FreeBlock::operator()(char* block) const {
  if (mapped != 0) {
    ::munmap(block, mapped);
  } else {
    delete[] block;
  }
}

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

void TextStore::reserve(std::size_t bytes) {
  if (bytes <= static_cast<std::size_t>(end_ - next_)) return;
  blocks_.push_back(new_block(bytes));
  next_ = blocks_.back().get();
  end_ = next_ + bytes;
  block_size_ = std::max(block_size_, bytes);
}

char* TextStore::allocate(std::size_t size, std::size_t alignment) {
  constexpr std::size_t kFirstBlock = std::size_t{4} << 10;
  constexpr std::size_t kLargestBlock = std::size_t{4} << 20;
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(next_) % alignment;
  const std::size_t padding = misalignment == 0 ? 0 : alignment - misalignment;
  if (padding + size <= static_cast<std::size_t>(end_ - next_)) {
    char* at = next_ + padding;
    next_ = at + size;
    return at;
  }
  const std::size_t next_block = block_size_ == 0 ? kFirstBlock : std::min(block_size_ * 2, kLargestBlock);
  if (size > next_block / 2) {
    // A large request gets a block of its own, and the open block stays open. Blocks are
    // aligned for any object.
    blocks_.push_back(new_block(size));
    return blocks_.back().get();
  }
  block_size_ = next_block;
  blocks_.push_back(new_block(block_size_));
  next_ = blocks_.back().get() + size;
  end_ = blocks_.back().get() + block_size_;
  return blocks_.back().get();
}

}  // namespace vestrel
