// File: file_url.hpp
// Logo and pack paths in the workbook are written as operators type them (Windows shares, drive
// letters, smb:// links, volume paths); the render server fetches assets by URL.
#pragma once

#include <string>
#include <string_view>

namespace vestrel {

// http://, https:// and file:// are kept; smb://host/x becomes file://host/x; any other path gets
// its backslashes turned into '/', its leading '/' removed and "file://" in front. Empty stays
// empty. The scheme tests are case-sensitive.
std::string to_file_url(std::string_view path);

}  // namespace vestrel
