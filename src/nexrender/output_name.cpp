#include "nexrender/output_name.hpp"

#include <cstddef>

namespace vestrel {

std::string_view final_path_component(std::string_view path) {
  // Windows path rules, which also cover POSIX paths: both slashes separate, a prefix (drive,
  // \\server\share, \\?\ and \\.\ forms) and the root are never a final component.
  const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  bool verbatim = false;  // \\?\ paths: only the backslash separates
  std::size_t pos = 0;
  // The end of the component that starts at `from`.
  const auto component_end = [&](std::size_t from) {
    while (from < path.size() && !(verbatim ? path[from] == '\\' : is_sep(path[from]))) ++from;
    return from;
  };
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    if (path.size() >= 4 && path.substr(0, 4) == "\\\\?\\") {
      verbatim = true;
      pos = 4;
      if (path.substr(pos, 4) == "UNC\\") {
        pos = component_end(pos + 4);                         // server
        if (pos < path.size()) pos = component_end(pos + 1);  // share
      } else if (path.size() >= pos + 2 && is_letter(path[pos]) && path[pos + 1] == ':' &&
                 (path.size() == pos + 2 || path[pos + 2] == '\\')) {
        pos += 2;
      } else {
        pos = component_end(pos);
      }
    } else if (path.size() >= 4 && path[2] == '.' && is_sep(path[3])) {
      pos = component_end(4);  // a device name
    } else {
      const std::size_t server_end = component_end(2);
      const std::size_t share_end = server_end < path.size() ? component_end(server_end + 1) : server_end;
      if (server_end > 2 && share_end > server_end + 1) pos = share_end;
    }
  } else if (path.size() >= 2 && is_letter(path[0]) && path[1] == ':') {
    pos = 2;
  }

  std::string_view last;
  while (pos < path.size()) {
    const std::size_t end = component_end(pos);
    const auto part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  if (last.empty() || last == "..") return path;
  return last;
}

}  // namespace vestrel
