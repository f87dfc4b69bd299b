#include "jobs/logo_registry.hpp"

#include <fmt/format.h>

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
  const Match found = match(team, sport);
  std::string missing_message;
  log_find(team, sport, found, missing_message);
  return found.path;
}

LogoRegistry::Match LogoRegistry::match(std::string_view team, std::string_view sport) const {
  if (const auto it = entries_.find(LogoKeyView(team, sport)); it != entries_.end()) {
    return {&it->first, &it->second, true};
  }
  // Longest registered name first, so "Dynamo Kyiv#..." prefers "Dynamo Kyiv" over "Dynamo". One
  // lookup per prefix length keeps this independent of the registry's size, and only lengths that
  // some registered name has are tried.
  for (std::size_t length = std::min(team.size(), name_lengths_.size()); length-- > 1;) {
    if (name_lengths_[length] == 0) continue;
    if (const auto it = entries_.find(LogoKeyView(team.substr(0, length), sport)); it != entries_.end()) {
      return {&it->first, &it->second, false};
    }
  }
  return {};
}

void LogoRegistry::log_find(std::string_view team,
                            std::string_view sport,
                            const Match& found,
                            std::string& missing_message) const {
  log::debug(kTarget, "LogoRegistry::find: team='{}', sport='{}'", team, sport);
  if (found.path != nullptr) {
    if (found.exact) {
      log::debug(kTarget, "Found exact match: {}", *found.path);
    } else {
      log::debug(kTarget, "Found prefix match: t='{}', link='{}'", found.key->team, *found.path);
    }
    return;
  }
  // A schedule's rows name the same teams without a logo again and again (every row without TEAM
  // B asks about the empty team), so this text is made once per (team, sport), not per row.
  if (missing_message.empty()) {
    if (!log::log_enabled(log::Level::Warn, kTarget)) return;
    missing_message = fmt::format("No logo found for team='{}', sport='{}'", team, sport);
  }
  log::write_text(log::Level::Warn, kTarget, missing_message);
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
