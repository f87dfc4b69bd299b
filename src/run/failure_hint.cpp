#include "run/failure_hint.hpp"

#include <fmt/format.h>

#include <string_view>

#include "http/client.hpp"
#include "http/url.hpp"
#include "synology/dsm_codes.hpp"
#include "synology/nas_error.hpp"

namespace vestrel {

namespace {

// A peer as a hint names it: what it is, the setting that says where it is, and that setting.
struct Peer {
  std::string_view name;     // "NAS", "render server"
  std::string_view setting;  // "NAS_FQDN", "NEXRENDER_API_URL"
  std::string value;         // the setting as configured
};

// "host:port" of a configured URL, or the text itself when it is no URL the client could use.
std::string address_of(std::string_view url) {
  const auto target = http::parse_target(url);
  if (!target) return std::string(url);
  if (target->host.find(':') != std::string::npos) return fmt::format("[{}]:{}", target->host, target->port);
  return fmt::format("{}:{}", target->host, target->port);
}

// The URL of an "error sending request for url (URL)" error.
std::string_view request_url(std::string_view message) {
  constexpr std::string_view kPrefix = "error sending request for url (";
  if (!message.starts_with(kPrefix) || !message.ends_with(')')) return {};
  message.remove_prefix(kPrefix.size());
  message.remove_suffix(1);
  return message;
}

std::string origin_of(std::string_view url) {
  const auto target = http::parse_target(url);
  return target ? target->origin() : std::string();
}

// Which peer the request went to, by the scheme, host and port it shares with a peer's setting.
std::optional<Peer> peer_of(std::string_view url, const Config& config) {
  const auto origin = origin_of(url);
  if (origin.empty()) return std::nullopt;
  if (origin == origin_of(config.nas_fqdn)) return Peer{"NAS", "NAS_FQDN", config.nas_fqdn};
  if (origin == origin_of(config.nexrender_api_url)) {
    return Peer{"render server", "NEXRENDER_API_URL", config.nexrender_api_url};
  }
  return std::nullopt;
}

std::string connection_hint(http::SendFault fault, const Peer& peer, const Config& config) {
  const auto address = address_of(peer.value);
  switch (fault) {
    case http::SendFault::refused:
      return fmt::format(
          "nothing accepts connections at {}, where {} ({}) says the {} is; check that the {} is running "
          "and that {} names its host and port",
          address, peer.setting, peer.value, peer.name, peer.name, peer.setting);
    case http::SendFault::timed_out: {
      std::string hint = fmt::format(
          "the {} at {} ({}) did not answer in time; check that it is running and reachable from this "
          "machine (a firewall may drop the connection) and that {} names its host and port",
          peer.name, address, peer.setting, peer.setting);
      if (peer.setting == "NEXRENDER_API_URL" && config.nexrender_timeout) {
        hint += fmt::format(", or allow it longer than NEXRENDER_TIMEOUT's {} s",
                            config.nexrender_timeout->count());
      }
      return hint;
    }
    case http::SendFault::unreachable:
      return fmt::format("there is no route to the {} at {} ({}); check {} and this machine's network",
                         peer.name, address, peer.setting, peer.setting);
    case http::SendFault::tls:
      return fmt::format(
          "the secure connection to the {} at {} ({}) failed; check that {} starts with the scheme its port "
          "speaks (https only where the {} serves TLS) and that this machine trusts the {}'s certificate "
          "(SSL_CERT_FILE or SSL_CERT_DIR name more trusted certificates)",
          peer.name, address, peer.setting, peer.setting, peer.name, peer.name);
    case http::SendFault::dns:
      return fmt::format(
          "the host name of the {} in {} ({}) could not be resolved; check its spelling and this machine's "
          "DNS",
          peer.name, peer.setting, peer.value);
  }
  return {};
}

std::string missing_setting_hint(std::string_view message, const DotenvLoad* dotenv) {
  constexpr std::string_view kSuffix = " not set";
  const std::string_view name =
      message.ends_with(kSuffix) ? message.substr(0, message.size() - kSuffix.size()) : "the setting";
  constexpr std::string_view kModel =
      ".env.example, installed as /usr/share/vestrel/vestrel.env.example, lists every setting";
  if (dotenv != nullptr && dotenv->file) {
    return fmt::format(
        "{} is in neither the environment nor {}, the .env file read at start-up; add it there ({})", name,
        dotenv->file->string(), kModel);
  }
  if (dotenv != nullptr && !dotenv->searched_from.empty()) {
    return fmt::format(
        "{} is not in the environment, and no .env file was found in {} or a folder above it; copy "
        ".env.example (installed as /usr/share/vestrel/vestrel.env.example) to .env there and fill it in, "
        "or set {} in the environment",
        name, dotenv->searched_from.string(), name);
  }
  return fmt::format("{} is not in the environment; set it there or in a .env file ({})", name, kModel);
}

}  // namespace

std::optional<std::string> failure_hint(const Error& error, const HintContext& context) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    const std::error_code& code = e->code();
    if (!code) continue;
    if (code.category() == synology::dsm_login_category()) {
      if (const auto text = synology::login_code_text(code.value())) {
        return fmt::format("the NAS refused the login (DSM code {}: {}); {}", code.value(), text->meaning,
                           text->remedy);
      }
      if (const auto text = synology::common_code_text(code.value())) {
        return fmt::format("the NAS refused the login (DSM code {}: {}); {}", code.value(), text->meaning,
                           text->remedy);
      }
      return std::nullopt;
    }
    if (code.category() == synology::dsm_category()) {
      const auto text = synology::common_code_text(code.value());
      if (!text) return std::nullopt;
      return fmt::format("the NAS refused a request (DSM code {}: {}); {}", code.value(), text->meaning,
                         text->remedy);
    }
    if (code.category() == http::send_fault_category()) {
      if (context.config == nullptr) return std::nullopt;
      const auto peer = peer_of(request_url(e->message()), *context.config);
      if (!peer) return std::nullopt;
      return connection_hint(static_cast<http::SendFault>(code.value()), *peer, *context.config);
    }
    if (code == ConfigFault::missing) return missing_setting_hint(e->message(), context.dotenv);
  }
  return std::nullopt;
}

std::string FailureReport::text() const {
  if (!hint) return report;
  return report + "Hint: " + *hint + "\n";
}

FailureReport failure_report(const Error& error, const HintContext& context) {
  return {format_error_report(error), failure_hint(error, context)};
}

}  // namespace vestrel
