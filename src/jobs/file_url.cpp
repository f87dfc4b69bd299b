#include "jobs/file_url.hpp"

#include <algorithm>

namespace vestrel {

std::string to_file_url(std::string_view path) {
  if (path.empty()) return {};
  if (path.starts_with("http://") || path.starts_with("https://") || path.starts_with("file://")) {
    return std::string(path);
  }
  std::string url;
  url.reserve(path.size() + 7);
  if (path.starts_with("smb://")) {
    url = "file:";
    url.append(path.substr(4));
    std::replace(url.begin() + 5, url.end(), '\\', '/');
    return url;
  }
  // Backslashes become '/' and every leading '/' goes, so leading separators of either kind go.
  const auto first = path.find_first_not_of("/\\");
  url = "file://";
  if (first != std::string_view::npos) url.append(path.substr(first));
  std::replace(url.begin() + 7, url.end(), '\\', '/');
  return url;
}

}  // namespace vestrel
