/*
 * Answers a request for a file below one directory. serve() decodes the path with
 * font_relative_path(), resolves it, checks that it stayed below the root and opens it, then uses
 * the request's date and range headers to choose between 304, the whole file, 206 and 416.
 * Failures on the way become 404 or a logged 500, depending on errno. The body is described as a
 * FileSlice, so no file content is read here.
 */
#include "web/font_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/ascii.hpp"
#include "core/logging.hpp"
#include "web/http_date.hpp"

namespace vestrel::web {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Errors that mean "there is no such readable file here", answered with 404. Anything else is a
// fault of the machine (I/O, descriptors, memory) and answered with 500.
bool means_not_found(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENAMETOOLONG:
    case EISDIR:
    // open() gives ENXIO for a socket file, for example.
    case ENXIO:
      return true;
    default:
      return false;
  }
}

Response read_failure(int error, const std::string& path) {
  log::error("vestrel::web", "Failed to read file: {} ({})", std::strerror(error), path);
  return Response::empty(500);
}

// Saturates instead of overflowing: a position beyond any file is simply beyond the file.
std::optional<std::uint64_t> parse_position(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The test is rearranged so that it cannot overflow itself. At 1844674407370955161 a next
    // digit 5 gives exactly UINT64_MAX, while 6 saturates; once saturated, the value stays there.
    value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
  }
  return value;
}

}  // namespace

// Splits on slashes before decoding, so a decoded character cannot create a segment. Leading,
// trailing and doubled slashes give an empty segment and are refused. "My%20Fonts/a.ttf" becomes
// "My Fonts/a.ttf".
std::optional<std::string> font_relative_path(std::string_view encoded) {
  if (encoded.empty()) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto slash = encoded.find('/', start);
    const std::string_view segment =
        encoded.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    for (std::size_t i = 0; i < segment.size(); ++i) {
      char c = segment[i];
      if (c == '%') {
        // Both hex digits must lie within this segment: "a%4" has size 3 and i is 1, so it is
        // refused.
        if (i + 2 >= segment.size()) return std::nullopt;
        const int hi = hex_value(segment[i + 1]);
        const int lo = hex_value(segment[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        c = static_cast<char>(hi * 16 + lo);
        // An encoded dot could spell "..", an encoded slash or backslash another segment.
        if (c == '.' || c == '/' || c == '\\' || c == '\0') return std::nullopt;
        // Skips the two digits, so decoding happens once: "%2541" yields "%41", not "A".
        i += 2;
      } else if (c == '\\' || c == '\0') {
        return std::nullopt;
      }
      out.push_back(c);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string_view font_content_type(std::string_view file_name) {
  if (file_name.ends_with(".woff2")) return "font/woff2";
  if (file_name.ends_with(".ttf")) return "font/ttf";
  return "application/octet-stream";
}

// For a size of 1000, "bytes=0-99" gives 0 to 99, "bytes=900-" gives 900 to 999, and "bytes=1000-"
// is unsatisfiable. Malformed headers, other units and lists of ranges return a default ByteRange
// instead of an error.
ByteRange parse_range(std::string_view header, std::uint64_t size) {
  header = ascii::trim(header);
  constexpr std::string_view unit = "bytes=";
  if (!ascii::istarts_with(header, unit)) return {};
  const std::string_view spec = ascii::trim(header.substr(unit.size()));
  if (spec.find(',') != std::string_view::npos) return {};
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  const auto first = ascii::trim(spec.substr(0, dash));
  const auto last = ascii::trim(spec.substr(dash + 1));
  if (first.empty()) {  // the final n bytes
    const auto n = parse_position(last);
    if (!n) return {};
    if (*n == 0 || size == 0) return {ByteRange::Unsatisfiable};
    // A suffix longer than the file is cut to its size: for 1000 bytes, "-200" gives 800 to 999
    // and "-5000" gives 0 to 999.
    return {ByteRange::Part, size - std::min(*n, size), size - 1};
  }
  const auto from = parse_position(first);
  if (!from) return {};
  std::uint64_t to = UINT64_MAX;
  if (!last.empty()) {
    const auto parsed = parse_position(last);
    if (!parsed || *parsed < *from) return {};
    to = *parsed;
  }
  // Also catches an empty file, so size - 1 below cannot wrap.
  if (*from >= size) return {ByteRange::Unsatisfiable};
  return {ByteRange::Part, *from, std::min(to, size - 1)};
}

Response FontDirectory::serve(const Request& request, std::string_view encoded) const {
  const auto relative = font_relative_path(encoded);
  if (!relative) return Response::empty(404);

  // Resolve symbolic links first and insist that the result still lies below the directory, so a
  // link placed in the directory cannot lead out of it.
  const std::string root_text = root_.string();
  // Given a null buffer, realpath() allocates the result with malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> root(::realpath(root_text.c_str(), nullptr), &std::free);
  if (!root) return means_not_found(errno) ? Response::empty(404) : read_failure(errno, root_text);
  const std::string wanted = root_text + "/" + *relative;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(wanted.c_str(), nullptr), &std::free);
  if (!resolved) return means_not_found(errno) ? Response::empty(404) : read_failure(errno, wanted);
  const std::string_view inside(resolved.get());
  const std::string_view base(root.get());
  // The prefix alone is not enough: with base /srv/fonts, /srv/fonts-old/a.ttf also starts with it
  // but has '-' where the slash must be. The size test comes first so that the index is valid, and
  // it refuses the root itself.
  if (!inside.starts_with(base) || inside.size() <= base.size() + 1 || inside[base.size()] != '/') {
    return Response::empty(404);
  }

  // O_NONBLOCK: a FIFO placed in the directory must not block a worker in open().
  const int fd = ::open(resolved.get(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // Because of O_NOFOLLOW, a last component that became a symbolic link after realpath() fails
  // with ELOOP and is answered 404.
  if (fd < 0) return means_not_found(errno) ? Response::empty(404) : read_failure(errno, wanted);
  auto file = std::make_shared<const OpenFile>(fd, std::string(resolved.get()));
  struct stat info {};
  // Asks the descriptor rather than the path, so type, size and time describe the file actually
  // opened even if the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0) return read_failure(errno, wanted);
  // A directory can be opened read-only, so it has to be turned away here, as does a FIFO.
  if (!S_ISREG(info.st_mode)) return Response::empty(404);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::string last_modified = format_http_date(info.st_mtim.tv_sec);

  if (const auto since = parse_http_date(ascii::trim(request.header("If-Modified-Since")))) {
    if (info.st_mtim.tv_sec <= *since) {
      Response r = Response::empty(304);
      r.headers.push_back({"Last-Modified", last_modified});
      // A 304 has no body, and a Content-Length of 0 would misstate the size of the file.
      r.send_content_length = false;
      return r;
    }
  }

  Response r;
  // Taken from the name asked for, not from the target of a link.
  r.headers.push_back({"Content-Type", std::string(font_content_type(*relative))});
  r.headers.push_back({"Accept-Ranges", "bytes"});
  r.headers.push_back({"Last-Modified", last_modified});
  ByteRange range;
  const std::string_view range_header = request.header("Range");
  // Compared below as exact text with our own Last-Modified, so an entity tag or another spelling
  // of the date gets the whole file.
  const std::string_view if_range = ascii::trim(request.header("If-Range"));
  // A range of a file that changed since the client's copy would splice two versions together,
  // so a stale If-Range validator gets the whole file instead.
  if (!range_header.empty() && (if_range.empty() || if_range == last_modified)) {
    range = parse_range(range_header, size);
  }
  switch (range.kind) {
    case ByteRange::Whole:
      r.body = FileSlice{file, 0, size};
      break;
    case ByteRange::Part:
      r.status = 206;
      r.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size)});
      // Both ends are inclusive, hence the 1: 0 to 99 is 100 bytes.
      r.body = FileSlice{file, range.first, range.last - range.first + 1};
      break;
    case ByteRange::Unsatisfiable:
      // Replaces the response, dropping the file headers added above.
      r = Response::empty(416);
      r.headers.push_back({"Content-Range", fmt::format("bytes */{}", size)});
      break;
  }
  return r;
}

}  // namespace vestrel::web
