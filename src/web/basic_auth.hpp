// File: basic_auth.hpp
// The dashboard's optional login: HTTP Basic credentials (RFC 7617) checked against WEB_USER and
// WEB_PASSWORD, and the 401 answer that makes a browser ask for them once and then send them
// with every request of the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/message.hpp"

namespace vestrel::web {

// Whether `authorization`, the value of an Authorization header, holds Basic credentials equal
// to `user` and `password`: the scheme "Basic" in any case, blanks, then base64 of "user:password"
// (split at the first colon, so a user name holds none). A missing value, another scheme, bad
// base64 and a missing colon do not match. Both parts are always compared, each in time that
// depends neither on where it differs nor on the length of the expected text, so the answer's
// timing tells a client nothing about either.
bool basic_credentials_match(std::string_view authorization,
                             std::string_view user,
                             std::string_view password);

// 401, WWW-Authenticate: Basic realm="Vestrel", charset="UTF-8", and the text "Unauthorized".
Response unauthorized();

// Base64 with the standard alphabet (RFC 4648), its padding optional; nullopt for any other
// character, a misplaced "=", an impossible length or stray bits in the last character.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace vestrel::web
