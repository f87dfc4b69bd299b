// File: concat.hpp
// Joining texts with one allocation, for the schedule's rows and their text rules. Private to
// src/jobs.
#pragma once

#include <string>
#include <string_view>

namespace vestrel::jobs::detail {

// One allocation for a text made of several pieces.
template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  out.reserve((std::string_view(parts).size() + ...));
  (out.append(std::string_view(parts)), ...);
  return out;
}

}  // namespace vestrel::jobs::detail
