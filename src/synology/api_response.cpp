/*
 * Checks a reply's JSON against the expected shape and hands back either values or one message
 * naming the offending member. evaluate_reply is the outer step: it has parse_api_response read
 * the envelope of `success`, `error` and `data`, then turns the outcome into data or a NasError.
 * The converters take a value and its path, while required and optional look a member up and
 * extend that path, so a nested problem is reported in full. Shape comes before meaning: when
 * `success` is false but `error` or `data` fails its check, the result is a format error, not a
 * DSM one.
 */
#include "synology/api_response.hpp"

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <limits>

namespace vestrel::synology {

namespace json = boost::json;

namespace {

std::string_view kind_name(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "a boolean";
    // The three number kinds share one name, so 1.5 where an integer is due reads "is a number,
    // expected an integer".
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "an array";
    case json::kind::object:
      return "an object";
  }
  return "a value";
}

std::string join(std::string_view where, std::string_view member) {
  // An empty `where` is the top level: "success" stays as it is, while "error" and "code" give
  // "error.code".
  return where.empty() ? std::string(member) : fmt::format("{}.{}", where, member);
}

using Check = std::expected<void, std::string>;

std::unexpected<std::string> wrong_type(std::string_view path,
                                        const json::value& v,
                                        std::string_view expected) {
  return std::unexpected(fmt::format("'{}' is {}, expected {}", path, kind_name(v), expected));
}

std::unexpected<std::string> missing(std::string_view path) {
  return std::unexpected(fmt::format("'{}' is missing", path));
}

std::expected<bool, std::string> to_bool(const json::value& v, std::string_view path) {
  if (!v.is_bool()) return wrong_type(path, v, "a boolean");
  return v.get_bool();
}

std::expected<std::string, std::string> to_string(const json::value& v, std::string_view path) {
  if (!v.is_string()) return wrong_type(path, v, "a string");
  return std::string(v.get_string());
}

std::expected<std::int64_t, std::string> to_int64(const json::value& v, std::string_view path) {
  // Boost.JSON parses an integer as int64 when it fits and as uint64 above that, so
  // 9223372036854775807 returns here and 9223372036854775808 is refused below. A number written
  // 5.0 is a double and fails as a wrong type.
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(fmt::format("'{}' is out of the range of a signed 64-bit integer", path));
    }
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return wrong_type(path, v, "an integer");
}

// Required members: absent is an error; null is a value of the wrong type.
template <class T, class Convert>
std::expected<T, std::string> required(const json::object& object,
                                       std::string_view where,
                                       std::string_view name,
                                       Convert convert) {
  const auto path = join(where, name);
  // A null member is found here as a value, so it reaches `convert`, whose message then says "is
  // null", not "is missing".
  const auto* v = object.if_contains(name);
  if (v == nullptr) return missing(path);
  return convert(*v, path);
}

// Optional members: absent and null both mean "not given".
template <class T, class Convert>
std::expected<std::optional<T>, std::string> optional(const json::object& object,
                                                      std::string_view where,
                                                      std::string_view name,
                                                      Convert convert) {
  const auto* v = object.if_contains(name);
  // Success with an empty optional, distinct from the error below; a member given as false comes
  // back as a filled optional holding false.
  if (v == nullptr || v->is_null()) return std::optional<T>();
  auto converted = convert(*v, join(where, name));
  if (!converted) return std::unexpected(converted.error());
  return std::optional<T>(std::move(*converted));
}

std::expected<VirtualSupport, std::string> to_virtual_support(const json::value& v, std::string_view path) {
  if (!v.is_object()) return wrong_type(path, v, "an object");
  const auto& object = v.get_object();
  auto iso = required<bool>(object, path, "enable_iso_mount", to_bool);
  if (!iso) return std::unexpected(iso.error());
  auto remote = required<bool>(object, path, "enable_remote_mount", to_bool);
  if (!remote) return std::unexpected(remote.error());
  // Filled by position: both values are bool, so swapping them would still compile and exchange
  // the two settings.
  return VirtualSupport{*iso, *remote};
}

std::expected<std::vector<std::string>, std::string> to_string_list(const json::value& v,
                                                                    std::string_view path) {
  if (!v.is_array()) return wrong_type(path, v, "an array");
  std::vector<std::string> out;
  const auto& array = v.get_array();
  for (std::size_t i = 0; i < array.size(); ++i) {
    // The index goes into the path, so a number in second place is reported at
    // "support_virtual_protocol[1]". An empty array gives an empty list.
    auto text = to_string(array[i], fmt::format("{}[{}]", path, i));
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

std::expected<ApiError, std::string> to_api_error(const json::value& v, std::string_view path) {
  if (!v.is_object()) return wrong_type(path, v, "an object");
  const auto& object = v.get_object();
  auto code = required<std::int64_t>(object, path, "code", to_int64);
  if (!code) return std::unexpected(code.error());
  // `errors` is not used, but when given it has to be a list.
  if (const auto* errors = object.if_contains("errors"); errors != nullptr && !errors->is_null()) {
    // Only the kind is checked; the elements are not looked at.
    if (!errors->is_array()) return wrong_type(join(path, "errors"), *errors, "an array");
  }
  return ApiError{*code};
}

}  // namespace

std::expected<FileStationInfo, std::string> parse_file_station_info(const json::value& data,
                                                                    std::string_view where) {
  if (!data.is_object()) return wrong_type(where, data, "an object");
  const auto& o = data.get_object();
  FileStationInfo info;
  std::string problem;
  // Each member is read in turn; the first problem ends the parse.
  auto take = [&problem](auto&& result, auto& field) {
    // The argument is evaluated before the call, so later members are still converted, but once
    // `problem` has text their results are dropped. The order of the calls below thus decides
    // which problem is reported.
    if (!problem.empty()) return;
    if (result) {
      field = std::move(*result);
    } else {
      problem = result.error();
    }
  };
  take(required<bool>(o, where, "is_manager", to_bool), info.is_manager);
  take(required<std::string>(o, where, "hostname", to_string), info.hostname);
  take(required<bool>(o, where, "support_sharing", to_bool), info.support_sharing);
  take(optional<bool>(o, where, "allow_heic_original", to_bool), info.allow_heic_original);
  take(optional<bool>(o, where, "allow_normal_disable_html", to_bool), info.allow_normal_disable_html);
  take(optional<bool>(o, where, "enable_list_usergrp", to_bool), info.enable_list_usergrp);
  take(optional<bool>(o, where, "enable_send_email_attachment", to_bool), info.enable_send_email_attachment);
  take(optional<bool>(o, where, "enable_view_google", to_bool), info.enable_view_google);
  take(optional<bool>(o, where, "enable_view_microsoft", to_bool), info.enable_view_microsoft);
  take(optional<bool>(o, where, "support_file_request", to_bool), info.support_file_request);
  take(optional<bool>(o, where, "support_vfs", to_bool), info.support_vfs);
  take(optional<VirtualSupport>(o, where, "support_virtual", to_virtual_support), info.support_virtual);
  take(optional<std::vector<std::string>>(o, where, "support_virtual_protocol", to_string_list),
       info.support_virtual_protocol);
  take(optional<std::string>(o, where, "system_codepage", to_string), info.system_codepage);
  take(optional<std::int64_t>(o, where, "uid", to_int64), info.uid);
  if (!problem.empty()) return std::unexpected(problem);
  return info;
}

std::expected<ApiResponse, std::string> parse_api_response(std::string_view text, Payload payload) {
  boost::system::error_code ec;
  // With `ec`, malformed text comes back as an error code instead of an exception.
  auto document = json::parse(text, ec);
  if (ec) return std::unexpected(fmt::format("the reply is not valid JSON ({})", ec.message()));
  if (!document.is_object()) return wrong_type("reply", document, "an object");
  const auto& o = document.get_object();

  ApiResponse response;
  auto success = required<bool>(o, "", "success", to_bool);
  if (!success) return std::unexpected(success.error());
  response.success = *success;

  // Read whatever `success` says, so a malformed `error` fails a successful reply too.
  auto error = optional<ApiError>(o, "", "error", to_api_error);
  if (!error) return std::unexpected(error.error());
  response.error = *error;

  const auto* data = o.if_contains("data");
  // A null `data` is treated as absent and leaves response.data unset.
  if (data != nullptr && !data->is_null()) {
    switch (payload) {
      case Payload::Any:
        break;
      case Payload::FileStationInfo:
        // Parsed only as a check: the typed info is dropped, and response.data below keeps the raw
        // JSON.
        if (auto info = parse_file_station_info(*data); !info) return std::unexpected(info.error());
        break;
      case Payload::Empty:
        // Even {} is refused here: "'data' is an object, expected no value (absent or null)".
        return wrong_type("data", *data, "no value (absent or null)");
    }
    response.data = *data;
  }
  return response;
}

NasResult<std::optional<json::value>> evaluate_reply(std::string_view text, Payload payload) {
  auto response = parse_api_response(text, payload);
  if (!response) return std::unexpected(NasError::invalid_response_format(response.error()));
  // A reply of {"success":false,"error":{"code":105}} gives dsm(105); without an `error` the code
  // is -1. An `error` beside a true `success` is ignored.
  if (!response->success) return std::unexpected(NasError::dsm(response->error ? response->error->code : -1));
  // Has to come before the data check: an Empty reply that passed the parse holds no data and
  // would otherwise end as "Missing data field".
  if (payload == Payload::Empty) return std::optional<json::value>();
  if (!response->data) return std::unexpected(NasError::invalid_response_format("Missing data field"));
  return std::move(response->data);
}

}  // namespace vestrel::synology
