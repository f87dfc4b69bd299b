// File: team_cell.hpp
// A schedule team cell may carry extra '#'-separated parts after the name: "Name#anything#250"
// asks for the team's logo to be scaled to 250 pixels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vestrel {

struct TeamCell {
  std::string display;                   // the first '#'-part: what the TEAMS layer shows
  std::optional<std::string> logo_size;  // the third '#'-part, untrimmed, when there is one
};

TeamCell split_team_cell(std::string_view cell);

}  // namespace vestrel
