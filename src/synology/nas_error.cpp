#include "synology/nas_error.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/config.hpp"
#include "synology/dsm_codes.hpp"
#include "synology/masking.hpp"

namespace vestrel::synology {

namespace {

// The same chain with every message passed through the mask, the codes kept.
Error masked_chain(const Error& error) {
  auto message = mask_secret_params(error.message());
  if (error.cause() == nullptr) return Error(std::move(message)).with_code(error.code());
  return Error(std::move(message), masked_chain(*error.cause())).with_code(error.code());
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelt out for compilers without class template argument deduction for aggregates (clang 16).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

class DsmCategory final : public std::error_category {
 public:
  explicit DsmCategory(bool login) : login_(login) {}
  const char* name() const noexcept override { return login_ ? "dsm.login" : "dsm"; }
  std::string message(int code) const override {
    const auto text = login_ ? login_code_text(code) : common_code_text(code);
    if (text) return std::string(text->meaning);
    return fmt::format("DSM code {}", code);
  }

 private:
  bool login_;
};

// The error with DSM's code attached when the reply gave one.
Error with_dsm_code(Error error, const NasError::Detail& detail, const std::error_category& category) {
  const auto* api = std::get_if<NasError::Api>(&detail);
  if (api == nullptr || !api->from_dsm) return error;
  // DSM's codes are small; one that does not fit an int is no code of its.
  if (api->code < 0 || api->code > std::numeric_limits<int>::max()) return error;
  return std::move(error).with_code({static_cast<int>(api->code), category});
}

}  // namespace

NasError NasError::http(const Error& cause) {
  return NasError(Http{masked_chain(cause)});
}

NasError NasError::api(std::int64_t code, std::optional<std::string> message) {
  // A refusing web server may quote the request, secrets included, in its error page.
  if (message) message = mask_secrets(*message);
  return NasError(Api{code, std::move(message)});
}

NasError NasError::dsm(std::int64_t code, std::optional<std::string> message) {
  NasError error = api(code, std::move(message));
  std::get<Api>(error.detail_).from_dsm = true;
  return error;
}

NasError NasError::invalid_response_format(std::string text) {
  return NasError(InvalidResponseFormat{std::move(text)});
}

std::string NasError::display() const {
  return std::visit(
      Overloaded{
          [](const Http& e) { return fmt::format("HTTP error: {}", e.cause.message()); },
          [](const Api& e) {
            return fmt::format("API error: code {} - {}", e.code, optional_notation(e.message));
          },
          [](const InvalidResponseFormat& e) { return fmt::format("Invalid response format: {}", e.text); },
      },
      detail_);
}

Error NasError::to_error() const {
  if (const auto* http = std::get_if<Http>(&detail_)) return Error(display(), http->cause);
  return with_dsm_code(Error(display()), detail_, dsm_category());
}

Error NasError::to_login_error() const {
  if (const auto* http = std::get_if<Http>(&detail_)) return Error(display(), http->cause);
  return with_dsm_code(Error(display()), detail_, dsm_login_category());
}

const std::error_category& dsm_category() noexcept {
  static const DsmCategory category(false);
  return category;
}

const std::error_category& dsm_login_category() noexcept {
  static const DsmCategory category(true);
  return category;
}

std::string optional_notation(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + quoted_debug(*text) + ")";
}

}  // namespace vestrel::synology
