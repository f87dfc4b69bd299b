// File: api_response.hpp
// The envelope DSM wraps around every Web API reply ({"success":..,"data":..,"error":{"code":..}})
// and the typed payloads Vestrel reads from it. Parsing is strict about the members it knows
// (a boolean must be a boolean) and ignores every other member.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "synology/nas_error.hpp"

namespace vestrel::synology {

// What a call expects in `data`.
enum class Payload {
  Any,              // any JSON value; the call needs one
  FileStationInfo,  // a FileStationInfo object; the call needs one
  Empty,            // nothing: `data` must be absent or null
};

struct ApiError {
  std::int64_t code = 0;
};

struct ApiResponse {
  bool success = false;
  std::optional<boost::json::value> data;  // nullopt when absent or null
  std::optional<ApiError> error;
};

struct VirtualSupport {
  bool enable_iso_mount = false;
  bool enable_remote_mount = false;
};

// The payload of SYNO.FileStation.Info; only `hostname` is used, the rest is checked for type.
struct FileStationInfo {
  bool is_manager = false;
  std::string hostname;
  bool support_sharing = false;
  std::optional<bool> allow_heic_original;
  std::optional<bool> allow_normal_disable_html;
  std::optional<bool> enable_list_usergrp;
  std::optional<bool> enable_send_email_attachment;
  std::optional<bool> enable_view_google;
  std::optional<bool> enable_view_microsoft;
  std::optional<bool> support_file_request;
  std::optional<bool> support_vfs;
  std::optional<VirtualSupport> support_virtual;
  std::optional<std::vector<std::string>> support_virtual_protocol;
  std::optional<std::string> system_codepage;
  std::optional<std::int64_t> uid;
};

// Parses a reply body. The error text names the offending member ("'data.hostname' is missing").
std::expected<ApiResponse, std::string> parse_api_response(std::string_view text, Payload payload);

std::expected<FileStationInfo, std::string> parse_file_station_info(const boost::json::value& data,
                                                                    std::string_view where = "data");

// A 2xx reply body turned into the call's outcome: InvalidResponseFormat when it does not parse,
// Api (code from `error`, -1 without one, no message) when `success` is false, "Missing data
// field" when a payload is needed and absent. Returns the payload (nullopt for Payload::Empty).
NasResult<std::optional<boost::json::value>> evaluate_reply(std::string_view text, Payload payload);

}  // namespace vestrel::synology
