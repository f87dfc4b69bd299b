// File: logo_registry.hpp
// Team logos from the TEAMS sheet, keyed by (team, sport). Schedule cells often carry '#'-parts
// after the team name, so a lookup that finds no exact entry falls back to the registry name
// that the cell starts with. Lookups log under "vestrel::nexrender".
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vestrel {

struct LogoKey {
  std::string team;
  std::string sport;
};

struct LogoKeyView {
  std::string_view team;
  std::string_view sport;
  LogoKeyView(std::string_view t, std::string_view s) : team(t), sport(s) {}
  LogoKeyView(const LogoKey& key) : team(key.team), sport(key.sport) {}  // NOLINT: lookups by either form
};

struct LogoKeyHash {
  using is_transparent = void;
  std::size_t operator()(LogoKeyView key) const noexcept;
};

struct LogoKeyEqual {
  using is_transparent = void;
  bool operator()(LogoKeyView a, LogoKeyView b) const noexcept {
    return a.team == b.team && a.sport == b.sport;
  }
};

// The (team cell, sport cell) pairs that the schedule's active rows name.
using LogoKeySet = std::unordered_set<LogoKey, LogoKeyHash, LogoKeyEqual>;

class LogoRegistry {
 public:
  explicit LogoRegistry(std::size_t expected_entries = 0) { entries_.reserve(expected_entries); }

  // Stores the logo path, replacing an earlier one for the same team and sport.
  void insert(std::string team, std::string sport, std::string path);

  // The exact entry for (team, sport); else the entry of the same sport whose team name is the
  // longest prefix of `team` (byte-wise); else none, with a warning. Keys are case-sensitive.
  std::optional<std::string> find(std::string_view team, std::string_view sport) const;

  // As find, with the same log lines, but without copying the path: null for none. The pointer
  // stays valid until the registry is changed.
  const std::string* find_path(std::string_view team, std::string_view sport) const;

  // The entry that find answers with, found without its log lines: its key and path, both null
  // for none. Valid until the registry is changed.
  struct Match {
    const LogoKey* key = nullptr;
    const std::string* path = nullptr;
    bool exact = false;
  };
  Match match(std::string_view team, std::string_view sport) const;

  // The log lines of find for an answer that match gave, for a caller that asks about the same
  // (team, sport) many times and keeps the answer, while every lookup still logs. The warning's
  // text is formatted into `missing_message` the first time it is needed and reused from there,
  // so the caller keeps one such text per (team, sport), empty at first.
  void log_find(std::string_view team,
                std::string_view sport,
                const Match& found,
                std::string& missing_message) const;

  // Drops every entry whose exact key is not in `used`; returns how many were dropped.
  std::size_t retain_only(const LogoKeySet& used);

  std::size_t size() const { return entries_.size(); }

 private:
  void count_name_lengths();

  std::unordered_map<LogoKey, std::string, LogoKeyHash, LogoKeyEqual> entries_;
  // How many entries have a team name of each byte length, so that the prefix search only tries
  // the lengths that can match instead of every prefix of the cell.
  std::vector<std::size_t> name_lengths_;
};

}  // namespace vestrel
