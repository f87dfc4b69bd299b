// File: url.hpp
// Request URLs as the HTTP client uses them: a URL text checked and split into what a connection
// and a request line need, and a redirect's Location resolved against the URL that answered.
// Callers hand over URLs as they build them (the NAS export puts a raw file name into the path),
// so characters that a URL cannot hold are percent-encoded first, the way browsers do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vestrel::http {

struct Target {
  bool tls = false;
  std::string host;         // a DNS name, or an IP literal without brackets
  bool host_is_ip = false;  // certificates are then checked for the address, and no SNI is sent
  std::uint16_t port = 0;
  std::string host_header;  // the Host field: host, with the port when it is not the default
  std::string target;       // the request line's target: path and query, never empty
  std::string url;          // the whole URL after encoding, fragment dropped

  // The key of the kept-alive connection that can serve this target.
  std::string origin() const;
};

// Percent-encodes every byte after the authority that a URL cannot hold (a space as %20, bytes
// above 0x7E, a "%" not followed by two hex digits, ...); existing escapes stay as they are.
// Leading and trailing blanks and control characters, and any tab or line break, are removed.
std::string encode_url_text(std::string_view text);

// Checks and splits a URL. Fails with "builder error: <reason>" (without the URL itself, which
// may carry a secret) when it has no scheme, a scheme other than http or https, or no host.
Result<Target> parse_target(std::string_view url);

// The absolute URL a Location field points to, resolved against `base`; nullopt when the field
// cannot be read as a URL reference.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

}  // namespace vestrel::http
