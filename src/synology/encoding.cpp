#include "synology/encoding.hpp"

#include "http/encoding.hpp"

namespace vestrel::synology {

std::string build_query(const Params& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out.push_back('&');
    out.append(key);
    out.push_back('=');
    out.append(http::percent_encode(value));
  }
  return out;
}

}  // namespace vestrel::synology
