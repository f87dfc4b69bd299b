#include "synology/masking.hpp"

#include <array>

#include "core/secrets.hpp"

namespace vestrel::synology {

namespace {

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where a parameter value ends inside a URL or inside the text quoting it.
bool ends_value(char c) {
  switch (c) {
    case '&':
    case '#':
    case ')':
    case '"':
    case '\'':
    case '<':
    case '>':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
      return true;
    default:
      return false;
  }
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

namespace {

std::string mask_params(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kKeys = {"passwd=", "_sid="};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool masked = false;
    if (i == 0 || !is_key_char(text[i - 1])) {
      for (const auto key : kKeys) {
        if (!text.substr(i).starts_with(key)) continue;
        out.append(key);
        std::size_t end = i + key.size();
        while (end < text.size() && !ends_value(text[end])) ++end;
        if (end > i + key.size()) out.append(kSecretMask);
        i = end;
        masked = true;
        break;
      }
    }
    if (!masked) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

// The values first: a pattern stops a value at a blank, so that a password with one, echoed
// decoded, would show its rest once the pattern had masked its start.
std::string mask_secret_params(std::string_view text) {
  return mask_params(secrets::mask(text));
}

namespace {

// `text` with the string value of every member named by `key` (quotes included) masked.
std::string mask_string_members(std::string_view text, std::string_view kKey) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto found = text.find(kKey, i);
    if (found == std::string_view::npos) break;
    std::size_t p = found + kKey.size();
    out.append(text.substr(i, p - i));
    i = p;
    while (p < text.size() && is_json_space(text[p])) ++p;
    if (p >= text.size() || text[p] != ':') continue;  // "sid" as a value, not a key
    ++p;
    while (p < text.size() && is_json_space(text[p])) ++p;
    if (p >= text.size() || text[p] != '"') continue;
    // The string runs to the next quote that is not escaped, or to the end of a cut-off text.
    std::size_t end = p + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    out.append(text.substr(i, p + 1 - i));
    out.append(kSecretMask);
    i = std::min(end, text.size());
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace

std::string mask_sid_members(std::string_view text) {
  // The login reply's synotoken is DSM's anti-forgery token for the same session: as secret.
  return mask_string_members(mask_string_members(secrets::mask(text), "\"sid\""), "\"synotoken\"");
}

std::string mask_secrets(std::string_view text) {
  // An error object may echo the request's parameters as members.
  std::string out = mask_params(secrets::mask(text));
  for (const std::string_view key : {"\"sid\"", "\"synotoken\"", "\"passwd\""}) {
    out = mask_string_members(out, key);
  }
  return out;
}

}  // namespace vestrel::synology
