// File: text_store.hpp
// Texts kept for the views that are handed out: a JobSpec's texts are views into the store of the
// plan it belongs to, and a sheet table's cells and texts live in the store of the table, so that
// neither is made with one allocation per text.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace vestrel {

// Bump allocation in blocks that never move: a copy stays where it was put, through moves of the
// store, until the store is destroyed. Blocks grow with the store, from 4 KiB to 4 MiB.
class TextStore {
 public:
  TextStore() = default;
  TextStore(TextStore&& other) noexcept;
  TextStore& operator=(TextStore&& other) noexcept;
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;
  ~TextStore() = default;

  // A copy of `text` that lives as long as the store; empty for an empty text.
  std::string_view copy(std::string_view text);
  // Room for `size` bytes aligned to `alignment` (at most that of any object), as long as the
  // store lives.
  char* allocate(std::size_t size, std::size_t alignment);
  // Makes room for about `bytes` more in one block, for a store that knows roughly how much is
  // coming. Only what is used of it takes memory.
  void reserve(std::size_t bytes);

 private:
  // A block of 2 MiB or more is mapped on its own, on a huge page boundary; a smaller one comes
  // from operator new[]. The deleter knows which.
  struct FreeBlock {
    std::size_t mapped = 0;  // the length of the mapping, or 0 for memory from operator new[]
    void operator()(char* block) const;
  };
  using Block = std::unique_ptr<char[], FreeBlock>;
  static Block new_block(std::size_t size);

  std::vector<Block> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t block_size_ = 0;
};

}  // namespace vestrel
