// File: nas_client.hpp
// One DSM Web API session on a Synology NAS: login, FileStation information and logout, all
// through one request routine that builds the query, unwraps the reply envelope and maps
// failures to NasError. Each processing run owns one NasClient; its calls run one after another.
// Every request is logged at debug level under "vestrel::synology", with passwd and _sid masked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/client.hpp"
#include "synology/api_response.hpp"
#include "synology/encoding.hpp"
#include "synology/nas_error.hpp"

namespace vestrel::synology {

inline constexpr std::string_view kLogTarget = "vestrel::synology";
// DSM answers small calls quickly; an export of a large workbook must still fit in one limit.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(30);

class NasClient {
 public:
  // The client for the NAS at `nas_fqdn` (scheme, host and port; trailing "/" dropped); `timeout`
  // is the total limit per request. Sends nothing and cannot fail: the HTTP client sets up TLS on
  // its first https request, and a failure there is that request's (an HTTP error).
  static NasClient create(const boost::asio::any_io_executor& executor,
                          std::string_view nas_fqdn,
                          std::chrono::milliseconds timeout = kRequestTimeout);

  NasClient(NasClient&&) noexcept = default;
  NasClient& operator=(NasClient&&) noexcept = default;

  const std::string& base_url() const { return base_url_; }
  const std::string& session_name() const { return session_name_; }
  const std::optional<std::string>& sid() const { return sid_; }
  http::Client& http_client() { return http_; }
  // The settings the HTTP client was built with.
  const http::ClientOptions& http_options() const { return options_; }

  // SYNO.API.Auth login; stores the session id. The query never carries an earlier _sid. The
  // password, then the session id and its synotoken, are remembered as the process's secrets.
  boost::asio::awaitable<NasResult<void>> login(std::string account, std::string password);
  // SYNO.FileStation.Info.
  boost::asio::awaitable<NasResult<FileStationInfo>> get_info();
  // SYNO.API.Auth logout; without a session it succeeds at once and sends nothing. The session
  // id is forgotten only when DSM confirms.
  boost::asio::awaitable<NasResult<void>> logout();

  // A GET on base_url + "/webapi/" + endpoint with the parameters (and, when `with_sid` and a
  // session is held, _sid appended), its reply unwrapped as `payload`.
  boost::asio::awaitable<NasResult<std::optional<boost::json::value>>> request_api(std::string endpoint,
                                                                                   Params params,
                                                                                   Payload payload,
                                                                                   bool with_sid = true);

 private:
  NasClient(std::string base_url, http::ClientOptions options, http::Client http)
      : base_url_(std::move(base_url)), options_(std::move(options)), http_(std::move(http)) {}

  std::string base_url_;
  std::string session_name_ = "FileStation";
  std::optional<std::string> sid_;
  http::ClientOptions options_;
  http::Client http_;
};

// The HTTP client settings of a NAS client: the time limit and URL masking for error texts.
http::ClientOptions nas_http_options(std::chrono::milliseconds timeout);

}  // namespace vestrel::synology
