// A schedule workbook in memory, as the workbook reader delivers it: the three reference sheets
// and a Start sheet whose rows cover the document shapes (one and two teams, every date and
// hour rule, logos with and without sizes, rows that make no job).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "jobs/workbook_tables.hpp"

namespace vestrel::testing {

using Cells = NamedCells;

// A table whose rows hold only the non-empty cells, as the reader makes them.
inline SheetTable make_table(std::string name,
                             std::vector<std::string> headers,
                             const std::vector<Cells>& rows) {
  return SheetTable(std::move(name), std::move(headers), rows);
}

inline SheetTable start_sheet(const std::vector<Cells>& rows) {
  return make_table("Start", {"STATE", "DATA", "TIME", "SPORT", "LEAGUE", "TEAM A", "TEAM B", "CHANEL"},
                    rows);
}

inline std::vector<SheetTable> reference_sheets() {
  return {
      make_table("SPORT", {"SPORT", "LINK"},
                 {{{"SPORT", "Хоккей"}, {"LINK", "smb://nas/packs/hockey.mov"}},
                  {{"SPORT", "Футбол"}, {"LINK", "\\\\nas\\packs\\football.mov"}}}),
      make_table("TEAMS", {"TEAM", "SPORT", "LINK"},
                 {{{"TEAM", "Орёл"}, {"SPORT", "Хоккей"}, {"LINK", "/volume1/logos/oryol.png"}},
                  {{"TEAM", "Сокол"}, {"SPORT", "Хоккей"}, {"LINK", "D:\\logos\\sokol.png"}},
                  {{"TEAM", "Зенит"}, {"SPORT", "Футбол"}, {"LINK", "https://cdn.example/zenit.png"}},
                  {{"TEAM", "Локомотив"}, {"SPORT", "Футбол"}, {"LINK", "/volume1/logos/loko.png"}},
                  {{"TEAM", "Unused"}, {"SPORT", "Футбол"}, {"LINK", "/volume1/logos/unused.png"}}}),
      make_table("CHANELL", {"CHANELL", "LINK"},
                 {{{"CHANELL", "Спорт 1"}, {"LINK", "/volume1/logos/sport1.png"}},
                  {{"CHANELL", "Матч ТВ"}, {"LINK", "file:///logos/match.png"}}}),
  };
}

inline std::vector<SheetTable> fixture_workbook() {
  auto tables = reference_sheets();
  tables.push_back(start_sheet({
      // Two teams, both logos sized, channel and pack, a parsed date, an hour below 20.
      {{"STATE", "FALSE"},
       {"DATA", "05.03.2026"},
       {"TIME", "18:30"},
       {"SPORT", "Хоккей"},
       {"LEAGUE", "Кубок"},
       {"TEAM A", "Орёл#1#250"},
       {"TEAM B", "Сокол#2#180"},
       {"CHANEL", "Спорт 1"}},
      // One team on the same date and time, no sport line in the name, a trailing dot in the league.
      {{"STATE", "FALSE"},
       {"DATA", "5.3.2026"},
       {"TIME", "18:30"},
       {"SPORT", "Без оформления"},
       {"LEAGUE", "Кубок."},
       {"TEAM A", "Орёл"},
       {"CHANEL", "Спорт 1"}},
      // Long league and team names, a one-digit hour, a date cell that is no date, one logo missing.
      {{"STATE", "FALSE"},
       {"DATA", "abc"},
       {"TIME", "9:05"},
       {"SPORT", "Футбол"},
       {"LEAGUE", "Премьер-лига России"},
       {"TEAM A", "Локомотив"},
       {"TEAM B", "Спартак Москва"},
       {"CHANEL", "Матч ТВ"}},
      // TEAM B that starts with '#': a one-team job; a time that arrived as a day fraction; a channel
      // without a logo.
      {{"STATE", "FALSE"},
       {"DATA", "31.02.2026"},
       {"TIME", "0.75"},
       {"SPORT", "Футбол"},
       {"LEAGUE", "Лига \"Звёзд\" \\ 1"},
       {"TEAM A", "Зенит#x#300"},
       {"TEAM B", "#1#120"},
       {"CHANEL", "Неизвестный канал"}},
      // Not open, and open without a league: neither makes a job.
      {{"STATE", "TRUE"},
       {"DATA", "01.01.2026"},
       {"TIME", "12:00"},
       {"SPORT", "Хоккей"},
       {"LEAGUE", "Кубок"},
       {"TEAM A", "Орёл"}},
      {{"STATE", "FALSE"},
       {"DATA", "01.01.2026"},
       {"TIME", "12:00"},
       {"SPORT", "Хоккей"},
       {"TEAM A", "Нет лиги"}},
      // Two teams on a later date, hour 20: no clock shift; no channel.
      {{"STATE", "FALSE"},
       {"DATA", "06.03.2026"},
       {"TIME", "20:00"},
       {"SPORT", "Хоккей"},
       {"LEAGUE", "Кубок"},
       {"TEAM A", "Сокол"},
       {"TEAM B", "Орёл"}},
  }));
  return tables;
}

// Template settings as an operator would configure them.
inline Config fixture_config() {
  Config config;
  config.nexrender_api_url = "http://127.0.0.1:9/api/v1/jobs";
  config.output_folder = "D:\\renders";
  config.template_double_src = "file:///D:/templates/match_double.aep";
  config.template_single_src = "file:///D:/templates/match_single.aep";
  config.template_composition = "MAIN";
  config.template_output_module = "H.264 - Match Render Settings";
  config.template_output_ext = "mp4";
  return config;
}

}  // namespace vestrel::testing
