// File: spreadsheet.hpp
// Finding the schedule spreadsheet on the NAS (Synology Drive search) and having Synology
// Office export it as an .xlsx workbook, in memory. The configured path names the spreadsheet;
// DSM's search is fuzzy, so the one item whose display path matches is picked.
//
// Where DSM displays the spreadsheet: below "/team-folders" for a team folder, with the spaces of
// the folder names removed ("/Team Folder/Promo Plans/Weekly Schedule.osheet" is expected at
// "/team-folders/PromoPlans/Weekly Schedule.osheet"). Some DSM versions display the folder names
// with their spaces, so an item at that spelling matches too, but only when no item is at the
// first one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "synology/nas_client.hpp"
#include "synology/nas_error.hpp"

namespace vestrel::synology {

// What the configured spreadsheet path (NAS_FILE) says to look for.
struct SpreadsheetLocation {
  std::string file_name;      // last component; "unknown" when there is none
  std::string keyword;        // file_name without ".osheet"
  std::string folder;         // the path before file_name, "Team Folder" spelt "team-folders", no spaces
  std::string expected_path;  // folder + "/" + file_name, as DSM displays it
  // The same path with the spaces of the folder part kept, as some DSM versions display it;
  // equal to expected_path when the folder has no space.
  std::string spaced_path;
};

// "/" and "\" both separate components; trailing separators are ignored.
SpreadsheetLocation locate_spreadsheet(std::string_view nas_file);

struct FoundFile {
  std::string file_id;
  std::string name;
};

// Picks the first item of a search reply whose display_path is the expected path or, when there is
// none, the first one whose display_path is the spaced path. Fails with
// "No items in search result", "File '{}' not found", "File not found at: {}", "Missing file_id"
// or "Missing name".
Result<FoundFile> select_item(const boost::json::value& reply, const SpreadsheetLocation& location);

// The Api failure for a search reply whose `success` is not true.
NasError search_failure(const boost::json::value& reply);

// `name` with ".osheet" replaced by ".xlsx".
std::string export_name(std::string_view name);

// base_url + "/webapi/entry.cgi/" + the export name as one path segment.
std::string export_url(std::string_view base_url, std::string_view name);

// SYNO.SynologyDrive.Files search (POST, form body). Returns the whole reply document.
boost::asio::awaitable<NasResult<boost::json::value>> search_files(NasClient& client, std::string keyword);

// SYNO.Office.Export download of the item (POST, form body). Returns the workbook bytes.
boost::asio::awaitable<NasResult<std::string>> export_spreadsheet(NasClient& client,
                                                                  std::string file_id,
                                                                  std::string name);

// Searches for the configured spreadsheet and returns the item to export.
boost::asio::awaitable<Result<FoundFile>> find_spreadsheet(NasClient& client, std::string nas_file);

}  // namespace vestrel::synology
