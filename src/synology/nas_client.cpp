#include "synology/nas_client.hpp"

#include "core/logging.hpp"
#include "core/secrets.hpp"
#include "synology/masking.hpp"

namespace vestrel::synology {

namespace json = boost::json;

http::ClientOptions nas_http_options(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.redact_url = [](std::string_view url) { return mask_secret_params(url); };
  return options;
}

NasClient NasClient::create(const boost::asio::any_io_executor& executor,
                            std::string_view nas_fqdn,
                            std::chrono::milliseconds timeout) {
  std::string base_url(nas_fqdn);
  while (base_url.ends_with('/')) base_url.pop_back();
  auto options = nas_http_options(timeout);
  http::Client client(executor, options);
  return NasClient(std::move(base_url), std::move(options), std::move(client));
}

boost::asio::awaitable<NasResult<std::optional<json::value>>> NasClient::request_api(std::string endpoint,
                                                                                     Params params,
                                                                                     Payload payload,
                                                                                     bool with_sid) {
  // Before a login there is no id, and the call goes out without _sid instead of failing here.
  if (with_sid && sid_) params.emplace_back("_sid", *sid_);
  std::string url = base_url_ + "/webapi/" + endpoint;
  if (!params.empty()) url += "?" + build_query(params);
  // Logged before the URL is moved into the request, and masked because a login query holds the
  // password.
  log::debug(kLogTarget, "Request URL: {}", mask_secret_params(url));

  http::Request request;
  request.url = std::move(url);
  auto sent = co_await http_.send(std::move(request));
  if (!sent) co_return std::unexpected(NasError::http(sent.error()));
  const auto& response = *sent;
  // An exchange can succeed while its body fails to arrive, so this comes before any use of the
  // text.
  if (response.body_error) co_return std::unexpected(NasError::http(*response.body_error));
  const auto text = response.text();

  if (!response.success()) {
    log::debug(kLogTarget, "Error response: {}", mask_secrets(text));
    // The page is not parsed: a 502 from a proxy becomes an Api error with code 502 and the page
    // as message.
    co_return std::unexpected(NasError::api(response.status, text));
  }
  log::debug(kLogTarget, "Response: {}", mask_secrets(text));
  co_return evaluate_reply(text, payload);
}

boost::asio::awaitable<NasResult<void>> NasClient::login(std::string account, std::string password) {
  secrets::remember(secrets::Slot::NasPassword, password);
  Params params = {
      {"api", "SYNO.API.Auth"},
      {"version", "3"},
      {"method", "login"},
      {"account", std::move(account)},
      {"passwd", std::move(password)},
      {"session", session_name_},
      {"format", "sid"},
  };
  auto data = co_await request_api("auth.cgi", std::move(params), Payload::Any, false);
  if (!data) co_return std::unexpected(std::move(data.error()));
  const json::value& payload = **data;
  const json::value* sid = payload.is_object() ? payload.get_object().if_contains("sid") : nullptr;
  if (sid == nullptr || !sid->is_string()) {
    co_return std::unexpected(NasError::invalid_response_format("Missing sid in response"));
  }
  sid_ = std::string(sid->get_string());
  // Known from here on, so masked wherever it shows, whatever the text around it.
  secrets::remember(secrets::Slot::NasSession, *sid_);
  const json::value* token = payload.get_object().if_contains("synotoken");
  secrets::remember(secrets::Slot::NasToken, token != nullptr && token->is_string()
                                                 ? std::string_view(token->get_string())
                                                 : std::string_view());
  co_return NasResult<void>{};
}

boost::asio::awaitable<NasResult<FileStationInfo>> NasClient::get_info() {
  Params params = {{"api", "SYNO.FileStation.Info"}, {"version", "2"}, {"method", "get"}};
  auto data = co_await request_api("entry.cgi", std::move(params), Payload::FileStationInfo);
  if (!data) co_return std::unexpected(std::move(data.error()));
  auto info = parse_file_station_info(**data);
  if (!info) co_return std::unexpected(NasError::invalid_response_format(info.error()));
  co_return std::move(*info);
}

boost::asio::awaitable<NasResult<void>> NasClient::logout() {
  if (!sid_) co_return NasResult<void>{};
  Params params = {
      {"api", "SYNO.API.Auth"}, {"version", "1"}, {"method", "logout"}, {"session", session_name_}};
  // with_sid keeps its default, so the query names the session to end. A failure returns before
  // the reset, and logout can then be tried again.
  auto done = co_await request_api("auth.cgi", std::move(params), Payload::Empty);
  if (!done) co_return std::unexpected(std::move(done.error()));
  sid_.reset();
  co_return NasResult<void>{};
}

}  // namespace vestrel::synology
