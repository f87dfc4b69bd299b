// File: background_inflate.hpp
// A large part inflated on a second thread while the tokenizer reads what is already inflated:
// inflating and checking a member's checksum is a third of the cost of reading a sheet, and it
// need not wait for the tokenizer. The reader sees the same bytes and the same errors, at the
// same places, as reading the member directly (see BackgroundInflateSource::read).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/error.hpp"
#include "xlsx/detail/xml_tokenizer.hpp"
#include "xlsx/detail/zip_archive.hpp"

namespace vestrel::xlsx::detail {

// A member read directly, with a reader of its own (as ByteSource::reopen hands out).
class OwnedMemberSource final : public ByteSource {
 public:
  explicit OwnedMemberSource(ZipMemberReader member) : member_(std::move(member)) {}
  Result<std::size_t> read(char* out, std::size_t size) override { return member_.read(out, size); }

 private:
  ZipMemberReader member_;
};

// Whether inflating `declared_size` bytes on a second thread pays: the part is large and this
// process may run on more than one logical processor (its cpu affinity, which taskset narrows).
bool worth_inflating_in_background(std::uint64_t declared_size);

class BackgroundInflateSource final : public ByteSource {
 public:
  // Starts inflating `member` (which must not have been read) on a thread of its own; nullptr
  // when no thread or second reader can be had, and the member is then read directly.
  static std::unique_ptr<BackgroundInflateSource> start(ZipMemberReader& member);
  BackgroundInflateSource(const BackgroundInflateSource&) = delete;
  BackgroundInflateSource& operator=(const BackgroundInflateSource&) = delete;
  // Stops the inflating thread and waits for it.
  ~BackgroundInflateSource() override;

  Result<std::size_t> read(char* out, std::size_t size) override;
  std::unique_ptr<ByteSource> reopen() const override;
  bool reopenable() const override { return true; }

 private:
  static constexpr std::size_t kChunkSize = std::size_t{64} * 1024;
  static constexpr std::size_t kChunks = 4;

  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t taken = 0;  // by the reader
  };

  BackgroundInflateSource(ZipMemberReader& member, ZipMemberReader inflater);
  void inflate(const std::stop_token& stop);
  // Ends the thread; what it had not inflated yet `member_` then reads itself.
  void stop() const;

  ZipMemberReader& member_;   // counts what the tokenizer takes; reads on after stop()
  ZipMemberReader inflater_;  // used by the thread alone while it runs
  std::uint64_t taken_ = 0;   // bytes handed to the tokenizer
  bool direct_ = false;       // reading `member_` directly, past a fault of the inflating thread

  // The ring of chunks: the thread fills chunk `filled_ % kChunks` while fewer than kChunks
  // are full, the reader empties chunk `emptied_ % kChunks`. All under mutex_.
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  Chunk chunks_[kChunks];
  std::size_t filled_ = 0;
  std::size_t emptied_ = 0;
  bool ended_ = false;  // the member ended, or inflating it failed (then `failed_`)
  bool failed_ = false;
  mutable bool stopped_ = false;  // by stop(), before the member ended
  mutable std::jthread thread_;
};

}  // namespace vestrel::xlsx::detail
