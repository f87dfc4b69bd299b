// File: font_directory.hpp
// The icon-font files, served from a directory on disk (set-up copies them there; they are not
// embedded). Range requests, Last-Modified and If-Modified-Since are supported; nothing outside
// the directory can be reached, whatever the request path says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "web/message.hpp"

namespace vestrel::web {

// Where the fonts are served from, relative to the working directory, and under which URL.
inline constexpr std::string_view kFontDirectory = "src/static/fontawesome/webfonts";
inline constexpr std::string_view kFontPrefix = "/static/fontawesome/webfonts";

// The request path below the prefix (as sent, still percent-encoded) turned into a relative file
// path, or nullopt when it could name anything outside the directory: empty segments (so no
// absolute paths), "." and "..", backslashes, NUL bytes, encoded dots, slashes and backslashes,
// and malformed percent escapes.
std::optional<std::string> font_relative_path(std::string_view encoded);

// The content type of a font file by its extension.
std::string_view font_content_type(std::string_view file_name);

// A Range header against a file of `size` bytes.
struct ByteRange {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;  // Whole: no usable range, send it all
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
// One range of the "bytes" unit ("a-b", "a-", "-n"). Several ranges, other units and malformed
// values give Whole, which HTTP allows (a server may ignore Range).
ByteRange parse_range(std::string_view header, std::uint64_t size);

class FontDirectory {
 public:
  explicit FontDirectory(std::filesystem::path root) : root_(std::move(root)) {}

  // The answer for a GET or HEAD of `encoded` below the directory (200, 206, 304, 404, 416 or
  // 500). The file is opened here; its bytes are read by whoever writes the response.
  Response serve(const Request& request, std::string_view encoded) const;

 private:
  std::filesystem::path root_;
};

}  // namespace vestrel::web
