// File: zip_archive.hpp
// The zip container of a workbook, read from memory with libzip. Members are looked up the way
// Office Open XML names parts: case-insensitively, with backslashes taken as slashes and without
// a leading slash. Every byte inflated is counted against a per-member and a per-archive cap, so
// a zip bomb ends in an error instead of exhausting memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"

struct zip;
struct zip_file;

namespace vestrel::xlsx::detail {

struct InflateLimits {
  std::uint64_t per_member;
  std::uint64_t total;
};

class ZipArchive;

// One member being inflated. Reads fail once the member or the archive passes its cap.
class ZipMemberReader {
 public:
  ZipMemberReader(ZipMemberReader&&) noexcept;
  ZipMemberReader& operator=(ZipMemberReader&&) noexcept;
  ~ZipMemberReader();

  // Inflates up to `size` bytes into `out`; 0 at the end of the member. Fewer than `size` only
  // at the end of the member.
  Result<std::size_t> read(char* out, std::size_t size);
  const std::string& name() const { return name_; }

  // read() in its two halves, for a reader that inflates on another thread: inflating alone,
  // which counts nothing, and counting bytes inflated elsewhere against the caps, which fails
  // as read() would have.
  Result<std::size_t> inflate(char* out, std::size_t size);
  Status count(std::uint64_t bytes);
  // Inflates `bytes` bytes and drops them, counting nothing.
  Status skip(std::uint64_t bytes);

  // A second reader of the same member from its start, for finding a position again in what
  // this one has already read. Its bytes do not count against the archive's cap a second time.
  Result<ZipMemberReader> reopen() const;

 private:
  friend class ZipArchive;
  ZipMemberReader(ZipArchive* archive, zip_file* file, std::string name);
  ZipArchive* archive_;
  zip_file* file_;
  std::string name_;
  std::uint64_t inflated_ = 0;
  bool counted_ = true;  // against the archive's total
};

class ZipArchive {
 public:
  // `bytes` must outlive the archive: libzip reads them in place.
  static Result<ZipArchive> open(std::string_view bytes, InflateLimits limits);
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  bool contains(std::string_view part_name) const;
  // The inflated size the archive declares for the member (0 when missing); not to be trusted
  // beyond a first allocation.
  std::uint64_t declared_size(std::string_view part_name) const;
  // Fails when the member is missing or cannot be inflated.
  Result<ZipMemberReader> open_member(std::string_view part_name);
  // The whole member, within the caps.
  Result<std::string> read_member(std::string_view part_name);

  // Lower-case, slash-separated, no leading slash: the key members are found by.
  static std::string normalise(std::string_view name);

 private:
  friend class ZipMemberReader;
  ZipArchive() = default;
  zip* archive_ = nullptr;
  InflateLimits limits_{};
  std::uint64_t total_inflated_ = 0;
  std::unordered_map<std::string, std::uint64_t> index_;  // normalised name -> entry index
};

}  // namespace vestrel::xlsx::detail
