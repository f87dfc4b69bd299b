// File: json_members.hpp
// Reading string members of the render server's JSON records, shared by the client and the job
// summaries. Private to src/nexrender.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vestrel::nexrender::detail {

// The member `key` of `object` when it is a string.
inline const boost::json::string* string_member(const boost::json::object& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->value().is_string()) return nullptr;
  return &it->value().get_string();
}

inline std::optional<std::string> optional_text(const boost::json::object& object, std::string_view key) {
  if (const auto* s = string_member(object, key)) return std::string(*s);
  return std::nullopt;
}

}  // namespace vestrel::nexrender::detail
