// File: output_name.hpp
// The name of the file a render server job writes, from the output path its steps give: the
// path's final component, read by Windows path rules, which also cover POSIX paths, since the
// render workers may run on either.
#pragma once

#include <string_view>

namespace vestrel {

// The final component of a Windows or POSIX path, as a part of `path`. Both slashes separate
// (only the backslash in a verbatim \\?\ path); a prefix (a drive, \\server\share, a verbatim
// or a device path) and the root are never a final component, and neither are "." and empty
// components.
// `path` itself when it has no such component, or when its last one is "..":
// "D:\renders\a.mp4" gives "a.mp4", "/x/y/" gives "y", "C:\" gives "C:\".
std::string_view final_path_component(std::string_view path);

}  // namespace vestrel
