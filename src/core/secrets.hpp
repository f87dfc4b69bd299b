// File: secrets.hpp
// The secret values of this process (the NAS password, the DSM session, the render server's
// secret, the dashboard's password), kept in one place so that every text Vestrel logs or
// answers can be masked by value, whatever pattern the text follows. A value is masked as it is
// and in the forms a peer may echo it in: JSON-escaped, and percent-encoded with upper- or
// lower-case hex and a space as "%20" or "+". A URL's user info ("http://user:pass@host/") is
// shown as "********@" wherever a text holds one.
//
// Values are remembered per slot, so that a new DSM session replaces the last one rather than
// piling up over a long web mode. Thread-safe: any thread may remember a value while others mask.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel::secrets {

inline constexpr std::string_view kMask = "********";

// A value shorter than this is not masked by value: masking "ab" or "1" wherever it occurs would
// mangle ordinary text beyond reading. Such a value is still masked where a pattern finds it
// (a passwd= parameter, a "sid" member).
inline constexpr std::size_t kShortest = 3;

enum class Slot : int {
  NasPassword,   // NAS_PASS
  NasSession,    // the DSM session id of the current login
  NasToken,      // its synotoken
  RenderSecret,  // NEXRENDER_SECRET
  RenderUrl,     // the password in NEXRENDER_API_URL's user info, decoded
  WebPassword,   // WEB_PASSWORD
};

// Sets the slot's value (replacing the one before); an empty or short value clears the slot.
void remember(Slot slot, std::string_view value);

// Remembers the password of `url`'s user info ("http://user:pass@host/"), percent-decoded, in
// `slot`; a URL without one clears the slot.
void remember_url_password(Slot slot, std::string_view url);

// Forgets every value (tests).
void forget_all();

// Whether `text` holds a remembered value or a URL's user info. Cheap when it does not, which is
// what the logging sink asks of every record.
bool needs_mask(std::string_view text);

// `text` with every remembered value, in each of its forms, and every URL's user info replaced by
// kMask ("http://********@host/").
std::string mask(std::string_view text);

// The same, with `also` masked as a remembered value would be (a caller's own copy of a secret
// that may not have been remembered, such as a render client made for a test). `also` is masked
// whatever its length: the caller knows it for a secret of the text at hand.
std::string mask(std::string_view text, std::string_view also);

// `value` in the forms it is masked in: as it is, JSON-escaped, percent-encoded; no repeats.
std::vector<std::string> forms_of(std::string_view value);

}  // namespace vestrel::secrets
