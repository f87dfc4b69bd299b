/*
 * Prepares URL text for the parser and reads the parts of a request out of it. Both parse_target
 * and resolve_location pass their input through encode_url_text first, so a raw space in a path
 * does not make the parse fail. The parsed views point into that encoded text, which has to stay
 * alive until the results are copied out. Failures come back as values, an error or nullopt.
 */
#include "http/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>

#include "core/ascii.hpp"

namespace vestrel::http {
namespace {

namespace urls = boost::urls;

// The encoder's position in the URL, which only moves forward: a question mark inside the fragment
// does not start a query.
enum class Part { Path, Query, Fragment };

bool is_alpha(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// What RFC 3986 lets stand unescaped in a path, a query or a fragment.
bool allowed(unsigned char c, Part part) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':  // sub-delims
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    case '?':
      // The question mark that ends the path is consumed by encode_url_text before it asks here;
      // later ones are plain data.
      return part != Part::Path;
    default:
      return false;
  }
}

// True for an empty name as well, so parse_target tests for an empty host beforehand.
bool valid_host_name(std::string_view name) {
  return std::ranges::all_of(
      name, [](unsigned char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_'; });
}

}  // namespace

std::string Target::origin() const {
  return (tls ? "https://" : "http://") + host + ":" + std::to_string(port);
}

std::string encode_url_text(std::string_view text) {
  auto blank = [](unsigned char c) { return c <= 0x20; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }

  // The scheme and the authority are left to the parser; only what follows is encoded.
  std::size_t start = 0;
  // Looks for a scheme: a letter, then letters, digits, plus, minus or dot up to a colon. Without
  // that colon, start stays 0 and the text is treated as a relative reference.
  if (!s.empty() && is_alpha(s[0])) {
    std::size_t i = 1;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
      ++i;
    if (i < s.size() && s[i] == ':') start = i + 1;
  }
  if (s.compare(start, 2, "//") == 0) {
    start = s.find_first_of("/?#", start + 2);
    if (start == std::string::npos) return s;
  }

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = s.substr(0, start);
  Part part = Part::Path;
  for (std::size_t i = start; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '?' && part == Part::Path) {
      part = Part::Query;
      out += '?';
    } else if (c == '#' && part != Part::Fragment) {
      part = Part::Fragment;
      out += '#';
    } else if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += '%';
    } else if (allowed(c, part)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<Target> parse_target(std::string_view url) {
  const std::string text = encode_url_text(url);
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return fail("builder error: invalid URL");
  const urls::url_view& u = *parsed;
  if (!u.has_scheme()) return fail("builder error: relative URL without a base");

  Target t;
  if (u.scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    return fail("builder error: URL scheme is not allowed");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return fail("builder error: empty host");

  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      t.host = u.host_address();
      t.host_is_ip = true;
      break;
    case urls::host_type::name:
      // Host names ignore letter case, so lowering them gives equal origin keys for A.example and
      // a.example.
      t.host = ascii::lower(u.host_name());
      if (!valid_host_name(t.host)) return fail("builder error: invalid host name");
      break;
    default:
      return fail("builder error: invalid host name");
  }

  const std::uint16_t default_port = t.tls ? 443 : 80;
  t.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    const std::string_view digits = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Catches numbers too large for unsigned, leftover characters, and values such as 70000 that
    // the cast to 16 bits would silently wrap.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
      return fail("builder error: invalid port number");
    }
    t.port = static_cast<std::uint16_t>(value);
  }
  // The host is stored without brackets, but the Host field needs them for IPv6 to set the address
  // apart from the port, as in [::1]:8080.
  t.host_header = u.host_type() == urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  if (t.port != default_port) t.host_header += ":" + std::to_string(t.port);

  t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  t.url = text.substr(0, text.find('#'));
  return t;
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  const std::string base_text = encode_url_text(base);
  const std::string ref_text = encode_url_text(location);
  auto b = urls::parse_uri(base_text);
  auto ref = urls::parse_uri_reference(ref_text);
  if (!b || !ref) return std::nullopt;
  urls::url dest;
  if (!urls::resolve(*b, *ref, dest)) return std::nullopt;
  return std::string(dest.buffer());
}

}  // namespace vestrel::http
