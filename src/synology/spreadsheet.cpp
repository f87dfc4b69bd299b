/*
 * Turns a configured path into the places DSM may display the spreadsheet, searches the NAS for
 * it, and downloads the chosen item as a workbook. find_spreadsheet derives a SpreadsheetLocation,
 * sends its keyword through search_files and lets select_item match the reply against its paths.
 * The item's file_id and name are what export_spreadsheet takes, in a separate call. Both requests
 * are form POSTs that carry the client's current session id, or an empty one when it has none. The
 * two request coroutines report a NasError, while find_spreadsheet turns that into the general
 * Error.
 */
#include "synology/spreadsheet.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <limits>

#include "core/logging.hpp"
#include "http/encoding.hpp"

namespace vestrel::synology {

namespace json = boost::json;

namespace {

// The progress lines of find_spreadsheet go to this log target; the request details go to
// kLogTarget at debug level.
constexpr std::string_view kProcessorTarget = "vestrel::processor";
constexpr std::string_view kSeparators = "/\\";

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty text is found at every position and the loop
// would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The path without trailing separators and trailing "." components, which name nothing.
std::string_view trim_end(std::string_view path) {
  // Removing a "." can expose another separator, hence the loop: "/a/b/./" becomes "/a/b/.", then
  // "/a/b/", then "/a/b". A path of only separators and dots ends up empty, and ".." is kept.
  while (true) {
    while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
    const auto cut = path.find_last_of(kSeparators);
    const auto last = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (last != ".") return path;
    path = cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
  }
}

// The body must arrive already form-encoded, as nothing is escaped here.
http::Request form_post(std::string url, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = std::move(body);
  return request;
}

}  // namespace

SpreadsheetLocation locate_spreadsheet(std::string_view nas_file) {
  SpreadsheetLocation location;
  const auto path = trim_end(nas_file);
  const auto cut = path.find_last_of(kSeparators);
  const auto last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // A trailing ".." names a folder, not a file, so it counts as no name, like an empty path.
  location.file_name = last.empty() || last == ".." ? "unknown" : std::string(last);

  if (cut != std::string_view::npos) {
    auto before = path.substr(0, cut);
    while (!before.empty() && is_separator(before.back())) before.remove_suffix(1);
    // Directly below the root the folder is the root itself.
    location.folder = before.empty() ? std::string(1, path.front()) : std::string(before);
  }
  // The order of the next three statements matters. "Team Folder" has to be replaced while its
  // space is still there, and spaced_path has to be built before the spaces are erased. The erase
  // touches the folder alone, so spaces in the file name stay in both paths.
  replace_all(location.folder, "Team Folder", "team-folders");
  location.spaced_path = location.folder + "/" + location.file_name;
  std::erase(location.folder, ' ');

  location.keyword = location.file_name;
  replace_all(location.keyword, ".osheet", "");
  location.expected_path = location.folder + "/" + location.file_name;
  return location;
}

Result<FoundFile> select_item(const json::value& reply, const SpreadsheetLocation& location) {
  // Stays null when the root or "data" is not an object or "items" is missing, so these all give
  // the same message; an empty list gets its own, which names the file.
  const json::value* items = nullptr;
  if (const auto* root = reply.if_object()) {
    if (const auto* data = root->if_contains("data"); data != nullptr && data->is_object()) {
      items = data->get_object().if_contains("items");
    }
  }
  if (items == nullptr || !items->is_array()) return fail("No items in search result");
  const auto& list = items->get_array();
  if (list.empty()) return fail(fmt::format("File '{}' not found", location.file_name));

  // The first item at the expected path, else the first one at the spaced path.
  const json::object* chosen = nullptr;
  // A match at the expected path ends the loop and overrides a spaced match found earlier; a
  // spaced match is only remembered, since a better item may follow. An item without a string
  // display_path counts as having an empty one, which cannot match because both paths from
  // locate_spreadsheet contain a "/".
  for (const auto& item : list) {
    const auto* object = item.if_object();
    const json::value* path = object != nullptr ? object->if_contains("display_path") : nullptr;
    const std::string_view display_path =
        path != nullptr && path->is_string() ? std::string_view(path->get_string()) : std::string_view();
    if (display_path == location.expected_path) {
      chosen = object;
      break;
    }
    if (chosen == nullptr && display_path == location.spaced_path) chosen = object;
  }
  if (chosen == nullptr) return fail(fmt::format("File not found at: {}", location.expected_path));

  const json::value* file_id = chosen->if_contains("file_id");
  if (file_id == nullptr || !file_id->is_string()) return fail("Missing file_id");
  const json::value* name = chosen->if_contains("name");
  if (name == nullptr || !name->is_string()) return fail("Missing name");
  // The strings are copied, so the result does not depend on the reply staying alive.
  return FoundFile{std::string(file_id->get_string()), std::string(name->get_string())};
}

NasError search_failure(const json::value& reply) {
  const auto* root = reply.if_object();
  const json::value* error = root != nullptr ? root->if_contains("error") : nullptr;
  if (error == nullptr) return NasError::dsm(-1, "None");

  // Remains -1 when the error is not an object or its code is missing, not an integer or too large
  // for a signed 64-bit value.
  std::int64_t code = -1;
  if (const auto* object = error->if_object()) {
    if (const auto* value = object->if_contains("code")) {
      if (value->is_int64()) {
        code = value->get_int64();
      } else if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(
                                                                  std::numeric_limits<std::int64_t>::max())) {
        code = static_cast<std::int64_t>(value->get_uint64());
      }
    }
  }
  // The whole error value is kept as the message: {"code":408} gives code 408 and the text
  // Some({"code":408}).
  return NasError::dsm(code, "Some(" + json::serialize(*error) + ")");
}

// "Weekly Schedule.osheet" gives "Weekly Schedule.xlsx"; a name without ".osheet" is returned
// unchanged.
std::string export_name(std::string_view name) {
  std::string out(name);
  replace_all(out, ".osheet", ".xlsx");
  return out;
}

std::string export_url(std::string_view base_url, std::string_view name) {
  return fmt::format("{}/webapi/entry.cgi/{}", base_url,
                     http::encode_path_segment(export_name(name), http::SegmentChars::Path));
}

boost::asio::awaitable<NasResult<json::value>> search_files(NasClient& client, std::string keyword) {
  // The keyword is encoded because a "&" or "=" in it would otherwise be read as form syntax.
  auto body = fmt::format("api=SYNO.SynologyDrive.Files&method=search&version=2&keyword={}&_sid={}",
                          http::percent_encode(keyword), client.sid().value_or(""));
  log::debug(kLogTarget, "Searching for file: {}", keyword);
  auto sent =
      co_await client.http_client().send(form_post(client.base_url() + "/webapi/entry.cgi", std::move(body)));
  if (!sent) co_return std::unexpected(NasError::http(sent.error()));
  // DSM reports its failures in the body; the status says nothing more.
  if (sent->body_error) co_return std::unexpected(NasError::http(*sent->body_error));

  boost::system::error_code ec;
  // With `ec` passed, a syntax error is reported through it instead of thrown, so the checks below
  // can weigh it against the HTTP status.
  auto reply = json::parse(sent->text(), ec);
  // An error status with a page that is not DSM's JSON (a proxy's, a web server's) is that status,
  // as the session calls report it, rather than a reply that only failed to parse.
  if (ec && !sent->success()) co_return std::unexpected(NasError::api(sent->status, sent->text()));
  if (ec) {
    co_return std::unexpected(
        NasError::invalid_response_format(fmt::format("the reply is not valid JSON ({})", ec.message())));
  }
  const auto* root = reply.if_object();
  const json::value* success = root != nullptr ? root->if_contains("success") : nullptr;
  // Only a boolean true counts as success; a missing field, another type or a root that is not an
  // object goes to search_failure.
  if (success != nullptr && success->is_bool() && success->get_bool()) co_return std::move(reply);
  co_return std::unexpected(search_failure(reply));
}

boost::asio::awaitable<NasResult<std::string>> export_spreadsheet(NasClient& client,
                                                                  std::string file_id,
                                                                  std::string name) {
  auto url = export_url(client.base_url(), name);
  auto body = fmt::format("api=SYNO.Office.Export&method=download&version=1&path=id:{}&_sid={}", file_id,
                          client.sid().value_or(""));
  // The session id travels in the body and so stays out of this logged URL. The line comes before
  // the send because the URL is moved into the request there.
  log::debug(kLogTarget, "Export URL: {}", url);
  auto sent = co_await client.http_client().send(form_post(std::move(url), std::move(body)));
  if (!sent) co_return std::unexpected(NasError::http(sent.error()));
  // Checked ahead of the status, so a body error is reported as an Http failure even when the
  // status is an error too.
  if (sent->body_error) co_return std::unexpected(NasError::http(*sent->body_error));
  if (!sent->success()) co_return std::unexpected(NasError::api(sent->status, sent->text()));
  log::debug(kLogTarget, "Received {} bytes", sent->body.size());
  co_return std::move(sent->body);
}

boost::asio::awaitable<Result<FoundFile>> find_spreadsheet(NasClient& client, std::string nas_file) {
  // Kept across the search: the keyword goes into the request, and the paths are needed again to
  // pick from its reply.
  const auto location = locate_spreadsheet(nas_file);
  log::info(kProcessorTarget, "Searching for file: {}", location.expected_path);
  auto reply = co_await search_files(client, location.keyword);
  if (!reply) co_return std::unexpected(reply.error().to_error());
  auto found = select_item(*reply, location);
  if (!found) co_return found;
  log::info(kProcessorTarget, "Found file: {}", found->name);
  log::info(kProcessorTarget, "Exporting file from Synology Office to Excel format (in-memory)...");
  co_return found;
}

}  // namespace vestrel::synology
