// File: nas_error.hpp
// The closed set of failures of the NAS client: the HTTP exchange failed (Http), DSM or its web
// server refused the call (Api), or the reply was not what the call expects
// (InvalidResponseFormat). Each kind has one display text; outside the client a NasError travels
// as a vestrel::Error whose message is that text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/error.hpp"

namespace vestrel::synology {

class NasError {
 public:
  struct Http {
    Error cause;  // the HTTP client's error, with its own chain
  };
  struct Api {
    std::int64_t code = -1;  // DSM's code, or the HTTP status of a non-2xx answer
    std::optional<std::string> message;
    bool from_dsm = false;  // the code is one DSM's reply gave, not an HTTP status
  };
  struct InvalidResponseFormat {
    std::string text;
  };
  using Detail = std::variant<Http, Api, InvalidResponseFormat>;

  // The HTTP client's error with the values of passwd and _sid masked wherever its texts quote
  // a request URL, so the session secrets cannot leak through an error report.
  static NasError http(const Error& cause);
  static NasError api(std::int64_t code, std::optional<std::string> message = std::nullopt);
  // An Api failure whose code DSM's reply gave ({"success":false,"error":{"code":N}}).
  static NasError dsm(std::int64_t code, std::optional<std::string> message = std::nullopt);
  static NasError invalid_response_format(std::string text);

  const Detail& detail() const { return detail_; }

  // "HTTP error: {}", "API error: code {} - {}" or "Invalid response format: {}".
  std::string display() const;

  // The general error value: the display text as message; for Http the HTTP client's error
  // stays reachable as the cause. A code from DSM's reply is its Error::code, in dsm_category().
  Error to_error() const;
  // to_error() for a failure of the login, whose codes SYNO.API.Auth defines: a code from DSM's
  // reply is in dsm_login_category() instead.
  Error to_login_error() const;

 private:
  explicit NasError(Detail detail) : detail_(std::move(detail)) {}
  Detail detail_;
};

// The categories of DSM's codes as Error::code carries them: a login's (SYNO.API.Auth) and any
// other call's. The value is DSM's code.
const std::error_category& dsm_category() noexcept;
const std::error_category& dsm_login_category() noexcept;

template <class T>
using NasResult = std::expected<T, NasError>;

// An optional text as the client shows it: None, or Some("...") with \" \\ \n \r \t and other
// control characters as \u{hex}.
std::string optional_notation(const std::optional<std::string>& text);

}  // namespace vestrel::synology
