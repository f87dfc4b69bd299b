/*
 * Gives access to the members of a zip archive held in memory, through libzip, with limits on how
 * far they may inflate. Opening builds an index from normalised names to entry numbers, and
 * lookups normalise the requested name in the same way before searching it. A reader from
 * open_member inflates one member piece by piece and adds what it reads to a total kept in the
 * archive, so that total runs across readers. Readers hold a plain pointer to the archive object,
 * which must therefore stay where it is and outlive them.
 */
#include "xlsx/detail/zip_archive.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <utility>

namespace vestrel::xlsx::detail {

namespace {

// Exact multiples of 2^20 are shown in MiB and other values in bytes, so a limit is never rounded:
// 67108864 gives "64 MiB", 1500000 gives "1500000 bytes".
std::string mib(std::uint64_t bytes) {
  if (bytes % (std::uint64_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

// The text belongs to the error object, so it is copied into a string here, before the caller
// finalises the error.
std::string zip_error_text(zip_error_t* error) {
  return zip_error_strerror(error);
}

}  // namespace

// Folds ASCII letters only and leaves other bytes as they are: "\XL\Workbook.xml" becomes
// "xl/workbook.xml".
std::string ZipArchive::normalise(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  const auto first = out.find_first_not_of('/');
  // A name made of slashes alone, or an empty one, ends up empty.
  out.erase(0, first == std::string::npos ? out.size() : first);
  return out;
}

Result<ZipArchive> ZipArchive::open(std::string_view bytes, InflateLimits limits) {
  if (bytes.empty()) return fail("the data is empty, not a zip archive");
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, and it makes no copy either: the caller's bytes
  // must stay valid as long as the archive is in use.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    auto text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(fmt::format("cannot read the data as a zip archive: {}", text));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    auto text = zip_error_text(&error);
    zip_error_fini(&error);
    // A successful open takes over the source; after a failed one it is still ours to free.
    zip_source_free(source);
    return fail(fmt::format("cannot read the data as a zip archive: {}", text));
  }
  zip_error_fini(&error);

  ZipArchive result;
  result.archive_ = archive;
  result.limits_ = limits;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // The raw flag gives the name's bytes as stored, without conversion to another character set.
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    // The first of several members with one name wins, as the central directory lists them.
    result.index_.try_emplace(normalise(name), static_cast<std::uint64_t>(i));
  }
  return result;
}

// The source is left with a null archive, so its destructor has nothing to discard and the handle
// keeps a single owner.
ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      limits_(other.limits_),
      total_inflated_(other.total_inflated_),
      index_(std::move(other.index_)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    // The handle held so far is released before it is replaced; the self-assignment test above
    // keeps this from discarding the archive being kept.
    if (archive_ != nullptr) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    limits_ = other.limits_;
    total_inflated_ = other.total_inflated_;
    index_ = std::move(other.index_);
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  // Read-only: discarding writes nothing back and also frees the memory source.
  if (archive_ != nullptr) zip_discard(archive_);
}

bool ZipArchive::contains(std::string_view part_name) const {
  return index_.contains(normalise(part_name));
}

// Gives a size hint from the archive's own records: 0 if the part is missing or its size is not
// recorded, and never more than the limit for one part.
std::uint64_t ZipArchive::declared_size(std::string_view part_name) const {
  const auto it = index_.find(normalise(part_name));
  if (it == index_.end()) return 0;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, it->second, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) return 0;
  return std::min<std::uint64_t>(stat.size, limits_.per_member);
}

Result<ZipMemberReader> ZipArchive::open_member(std::string_view part_name) {
  const auto it = index_.find(normalise(part_name));
  if (it == index_.end()) return fail(fmt::format("the archive has no part '{}'", part_name));
  zip_file_t* file = zip_fopen_index(archive_, it->second, 0);
  if (file == nullptr) {
    return fail(fmt::format("cannot inflate part '{}': {}", part_name, zip_strerror(archive_)));
  }
  // The reader keeps the name as the caller spelled it, for its messages and for reopen, which
  // normalises it again.
  return ZipMemberReader(this, file, std::string(part_name));
}

Result<std::string> ZipArchive::read_member(std::string_view part_name) {
  auto reader = open_member(part_name);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::string out;
  // The declared size is a claim, not a measurement, so the memory set aside up front stops at 64
  // MiB; a larger part grows the string as data really arrives.
  out.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(declared_size(part_name), std::uint64_t{64} << 20)));
  char buffer[65536];
  while (true) {
    auto n = reader->read(buffer, sizeof buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

ZipMemberReader::ZipMemberReader(ZipArchive* archive, zip_file* file, std::string name)
    : archive_(archive), file_(file), name_(std::move(name)) {}

// The source gives up its file handle, so the member is closed once, by whichever reader holds it
// last.
ZipMemberReader::ZipMemberReader(ZipMemberReader&& other) noexcept
    : archive_(other.archive_),
      file_(std::exchange(other.file_, nullptr)),
      name_(std::move(other.name_)),
      inflated_(other.inflated_),
      counted_(other.counted_) {}

ZipMemberReader& ZipMemberReader::operator=(ZipMemberReader&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) zip_fclose(file_);
    archive_ = other.archive_;
    file_ = std::exchange(other.file_, nullptr);
    name_ = std::move(other.name_);
    inflated_ = other.inflated_;
    counted_ = other.counted_;
  }
  return *this;
}

// Starts a second, independent pass from the member's first byte. Its bytes are not added to the
// archive's total, since rereading would otherwise count the same part twice, but the limit for
// one part still applies to it.
Result<ZipMemberReader> ZipMemberReader::reopen() const {
  auto again = archive_->open_member(name_);
  if (again) again->counted_ = false;
  return again;
}

ZipMemberReader::~ZipMemberReader() {
  if (file_ != nullptr) zip_fclose(file_);
}

Result<std::size_t> ZipMemberReader::read(char* out, std::size_t size) {
  auto n = inflate(out, size);
  if (!n) return n;
  // Counting follows inflation, so when a limit is passed the piece is already in the caller's
  // buffer, yet the call returns the error instead of a length.
  if (auto counted = count(*n); !counted) return std::unexpected(std::move(counted.error()));
  return n;
}

Result<std::size_t> ZipMemberReader::inflate(char* out, std::size_t size) {
  const zip_int64_t n = zip_fread(file_, out, size);
  if (n < 0) {
    return fail(fmt::format("cannot inflate part '{}': {}", name_, zip_file_strerror(file_)));
  }
  return static_cast<std::size_t>(n);
}

// Both limits are inclusive: a part of exactly per_member bytes passes, one byte more fails. The
// part's limit is tested first, so its message wins when both are exceeded.
Status ZipMemberReader::count(std::uint64_t bytes) {
  inflated_ += bytes;
  if (counted_) archive_->total_inflated_ += bytes;
  if (inflated_ > archive_->limits_.per_member) {
    return fail(fmt::format("part '{}' inflates to more than {}, the limit for one part", name_,
                            mib(archive_->limits_.per_member)));
  }
  if (archive_->total_inflated_ > archive_->limits_.total) {
    return fail(fmt::format("the workbook inflates to more than {}, the limit for one workbook",
                            mib(archive_->limits_.total)));
  }
  return {};
}

Status ZipMemberReader::skip(std::uint64_t bytes) {
  char buffer[16384];
  while (bytes > 0) {
    auto n = inflate(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, sizeof buffer)));
    if (!n) return std::unexpected(std::move(n.error()));
    // The member may end before the requested distance; that is a success, and the status does not
    // tell how far the skip got.
    if (*n == 0) break;
    bytes -= *n;
  }
  return {};
}

}  // namespace vestrel::xlsx::detail
