#include "web/basic_auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "core/ascii.hpp"

namespace vestrel::web {

namespace {

// 0 when equal, another value otherwise. The texts are compared by their SHA-256 digests, which
// have the same length whatever the client sent, so the comparison's time says nothing about the
// expected text's length either, and CRYPTO_memcmp looks at every byte.
int differs(std::string_view given, std::string_view expected) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> a{};
  std::array<unsigned char, EVP_MAX_MD_SIZE> b{};
  unsigned int a_length = 0;
  unsigned int b_length = 0;
  const bool hashed =
      EVP_Digest(given.data(), given.size(), a.data(), &a_length, EVP_sha256(), nullptr) == 1 &&
      EVP_Digest(expected.data(), expected.size(), b.data(), &b_length, EVP_sha256(), nullptr) == 1;
  if (!hashed || a_length != b_length) return 1;  // out of memory: nothing matches
  return CRYPTO_memcmp(a.data(), b.data(), a_length);
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  std::size_t padding = 0;
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++padding;
  }
  if (padding > 2 || (padding > 0 && (text.size() + padding) % 4 != 0)) return std::nullopt;
  if (text.size() % 4 == 1) return std::nullopt;  // six bits cannot end a byte
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t pending = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    pending = (pending << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((pending >> bits) & 0xFF));
      pending &= (1u << bits) - 1;
    }
  }
  // The last character's unused bits are zero in every encoder's output.
  if (pending != 0) return std::nullopt;
  return out;
}

bool basic_credentials_match(std::string_view authorization,
                             std::string_view user,
                             std::string_view password) {
  authorization = ascii::trim(authorization);
  const auto space = authorization.find_first_of(ascii::kBlanks);
  if (space == std::string_view::npos || !ascii::iequals(authorization.substr(0, space), "Basic"))
    return false;
  const std::string_view token = ascii::trim(authorization.substr(space));
  const auto decoded = decode_base64(token);
  if (!decoded) return false;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  const std::string_view given(*decoded);
  // Both parts are compared whatever the first one gave: no early exit on a wrong user.
  const int wrong_user = differs(given.substr(0, colon), user);
  const int wrong_password = differs(given.substr(colon + 1), password);
  return (wrong_user | wrong_password) == 0;
}

Response unauthorized() {
  Response response = Response::text(401, "Unauthorized");
  response.headers.push_back({"WWW-Authenticate", R"(Basic realm="Vestrel", charset="UTF-8")"});
  return response;
}

}  // namespace vestrel::web
