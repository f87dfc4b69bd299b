#include "jobs/logo_registry.hpp"

#include <algorithm>

#include "core/logging.hpp"

namespace vestrel {

namespace {
constexpr std::string_view kTarget = "vestrel::nexrender";
}

std::size_t LogoKeyHash::operator()(LogoKeyView key) const noexcept {
  const std::size_t team = std::hash<std::string_view>{}(key.team);
  const std::size_t sport = std::hash<std::string_view>{}(key.sport);
  return team ^ (sport + 0x9e3779b97f4a7c15ULL + (team << 6) + (team >> 2));
}

void LogoRegistry::insert(std::string team, std::string sport, std::string path) {
  auto it = entries_.find(LogoKeyView(team, sport));
  if (it != entries_.end()) {
    it->second = std::move(path);
    return;
  }
  if (team.size() >= name_lengths_.size()) name_lengths_.resize(team.size() + 1);
  ++name_lengths_[team.size()];
  entries_.emplace(LogoKey{std::move(team), std::move(sport)}, std::move(path));
}

std::optional<std::string> LogoRegistry::find(std::string_view team, std::string_view sport) const {
  const std::string* path = find_path(team, sport);
  if (path == nullptr) return std::nullopt;
  return *path;
}

const std::string* LogoRegistry::find_path(std::string_view team, std::string_view sport) const {
  log::debug(kTarget, "LogoRegistry::find: team='{}', sport='{}'", team, sport);
  if (const auto it = entries_.find(LogoKeyView(team, sport)); it != entries_.end()) {
    log::debug(kTarget, "Found exact match: {}", it->second);
    return &it->second;
  }
  // Longest registered name first, so "Dynamo Kyiv#..." prefers "Dynamo Kyiv" over "Dynamo". One
  // lookup per prefix length keeps this independent of the registry's size, and only lengths that
  // some registered name has are tried.
  for (std::size_t length = std::min(team.size(), name_lengths_.size()); length-- > 1;) {
    if (name_lengths_[length] == 0) continue;
    if (const auto it = entries_.find(LogoKeyView(team.substr(0, length), sport)); it != entries_.end()) {
      log::debug(kTarget, "Found prefix match: t='{}', link='{}'", it->first.team, it->second);
      return &it->second;
    }
  }
  log::warn(kTarget, "No logo found for team='{}', sport='{}'", team, sport);
  return nullptr;
}

std::size_t LogoRegistry::retain_only(const LogoKeySet& used) {
  const std::size_t removed =
      std::erase_if(entries_, [&](const auto& entry) { return !used.contains(LogoKeyView(entry.first)); });
  count_name_lengths();
  return removed;
}

void LogoRegistry::count_name_lengths() {
  name_lengths_.clear();
  for (const auto& [key, path] : entries_) {
    if (key.team.size() >= name_lengths_.size()) name_lengths_.resize(key.team.size() + 1);
    ++name_lengths_[key.team.size()];
  }
}

}  // namespace vestrel
