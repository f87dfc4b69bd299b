#include "xlsx/detail/background_inflate.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/processors.hpp"
#include "core/threads.hpp"

namespace vestrel::xlsx::detail {

namespace {

// Below this a part inflates in well under a millisecond, about what starting a thread costs.
constexpr std::uint64_t kBackgroundPartSize = std::uint64_t{1} << 20;

}  // namespace

bool worth_inflating_in_background(std::uint64_t declared_size) {
  return declared_size >= kBackgroundPartSize && usable_processors() > 1;
}

std::unique_ptr<BackgroundInflateSource> BackgroundInflateSource::start(ZipMemberReader& member) {
  auto inflater = member.reopen();
  if (!inflater) return nullptr;
  std::unique_ptr<BackgroundInflateSource> source(new BackgroundInflateSource(member, std::move(*inflater)));
  try {
    source->thread_ = start_thread("vestrel-inflate",
                                   [raw = source.get()](const std::stop_token& stop) { raw->inflate(stop); });
  } catch (const std::system_error&) {
    return nullptr;  // no thread to be had: the caller reads the member itself
  }
  return source;
}

BackgroundInflateSource::BackgroundInflateSource(ZipMemberReader& member, ZipMemberReader inflater)
    : member_(member), inflater_(std::move(inflater)) {
  for (auto& chunk : chunks_) chunk.bytes = std::make_unique_for_overwrite<char[]>(kChunkSize);
}

BackgroundInflateSource::~BackgroundInflateSource() {
  stop();
}

void BackgroundInflateSource::stop() const {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  changed_.notify_all();
  thread_.join();
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

void BackgroundInflateSource::inflate(const std::stop_token& stop) {
  while (true) {
    Chunk* chunk;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [this] { return filled_ - emptied_ < kChunks; })) return;
      chunk = &chunks_[filled_ % kChunks];
    }
    // The reader leaves a chunk alone until it is counted as filled.
    auto n = inflater_.inflate(chunk->bytes.get(), kChunkSize);
    std::lock_guard lock(mutex_);
    if (!n || *n == 0) {
      ended_ = true;
      failed_ = !n;
    } else {
      chunk->size = *n;
      chunk->taken = 0;
      ++filled_;
    }
    changed_.notify_all();
    if (ended_) return;
  }
}

// The member read directly would hand out min(size, what is left) bytes, counted against the
// caps, so that is what this hands out of the chunks. Where the inflating thread failed (or was
// stopped early, see reopen), this read and all after it are done by the member's own reader
// from the same offset, so that what the tokenizer gets around a fault (bytes first, or the
// error at once) is what reading directly gives.
Result<std::size_t> BackgroundInflateSource::read(char* out, std::size_t size) {
  if (direct_) return member_.read(out, size);
  std::size_t copied = 0;
  while (copied < size) {
    Chunk* chunk;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return emptied_ < filled_ || ended_ || stopped_; });
      if (emptied_ == filled_) {
        if (ended_ && !failed_) break;  // the end of the member
        lock.unlock();
        stop();
        direct_ = true;
        if (auto skipped = member_.skip(taken_); !skipped) return std::unexpected(std::move(skipped.error()));
        return member_.read(out, size);
      }
      chunk = &chunks_[emptied_ % kChunks];
    }
    // The thread leaves a filled chunk alone until it is counted as emptied.
    const std::size_t n = std::min(size - copied, chunk->size - chunk->taken);
    std::memcpy(out + copied, chunk->bytes.get() + chunk->taken, n);
    chunk->taken += n;
    copied += n;
    if (chunk->taken == chunk->size) {
      std::lock_guard lock(mutex_);
      ++emptied_;
      changed_.notify_all();
    }
  }
  taken_ += copied;
  if (auto counted = member_.count(copied); !counted) return std::unexpected(std::move(counted.error()));
  return copied;
}

std::unique_ptr<ByteSource> BackgroundInflateSource::reopen() const {
  // One thread at a time reads the archive.
  stop();
  auto again = member_.reopen();
  if (!again) return nullptr;
  return std::make_unique<OwnedMemberSource>(std::move(*again));
}

}  // namespace vestrel::xlsx::detail
