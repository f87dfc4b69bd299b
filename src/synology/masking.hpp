// File: masking.hpp
// Keeps the NAS password and the DSM session id out of every text Vestrel shows: log lines,
// error messages and reports. Requests themselves always carry the real values. Each mask here
// masks the process's secrets by value first (core/secrets.hpp), then by pattern, so that a
// value the process does not know (a short password, a sid before the login's reply is read)
// is still kept out.
#pragma once

#include <string>
#include <string_view>

namespace vestrel::synology {

inline constexpr std::string_view kSecretMask = "********";

// `text` with the value of every passwd=... and _sid=... parameter replaced by the mask. Works on
// whole URLs and on texts that quote one (an error message, an error page echoing the request).
std::string mask_secret_params(std::string_view text);

// A JSON text with the string value of every "sid" and "synotoken" member replaced by the mask. Works on
// malformed text too, since a reply is logged before it is parsed.
std::string mask_sid_members(std::string_view json_text);

// Both of the above, and the string value of every "passwd" member (an error object echoing
// the request).
std::string mask_secrets(std::string_view text);

}  // namespace vestrel::synology
