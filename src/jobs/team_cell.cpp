/*
 * Cuts a team cell at its '#' marks, keeping the first part and, if present, the third.
 */
#include "jobs/team_cell.hpp"

namespace vestrel {

TeamCell split_team_cell(std::string_view cell) {
  TeamCell result;
  const auto first = cell.find('#');
  result.display = std::string(cell.substr(0, first));
  if (first == std::string_view::npos) return result;
  const auto second = cell.find('#', first + 1);
  if (second == std::string_view::npos) return result;
  const auto third = cell.find('#', second + 1);
  // "A#x#" gives an empty size, not nullopt; "A#x#250#y" gives "250", the rest dropped.
  result.logo_size =
      std::string(cell.substr(second + 1, third == std::string_view::npos ? third : third - second - 1));
  return result;
}

}  // namespace vestrel
