// File: static_files.hpp
// The dashboard's files that are linked into the program image: the page, its stylesheet, the
// icon-font stylesheet, the logo and the browser icon. They are served from read-only memory,
// never from disk, and never change while the program runs.
#pragma once

#include <span>
#include <string_view>

#include "web/message.hpp"

namespace vestrel::web {

struct EmbeddedFile {
  std::string_view path;  // the URL path it is served at
  std::string_view content_type;
  std::string_view bytes;  // points into the program image
};

// All embedded files, in the order of the route table.
std::span<const EmbeddedFile> embedded_files();

// 200 with the file's type and bytes (not copied); no caching or validation headers.
Response embedded_response(const EmbeddedFile& file);

}  // namespace vestrel::web
