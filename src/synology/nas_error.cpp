#include "synology/nas_error.hpp"

#include <fmt/format.h>

#include "core/config.hpp"
#include "synology/masking.hpp"

namespace vestrel::synology {

namespace {

// The same chain with every message passed through the mask.
Error masked_chain(const Error& error) {
  auto message = mask_secret_params(error.message());
  if (error.cause() == nullptr) return Error(std::move(message));
  return Error(std::move(message), masked_chain(*error.cause()));
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelt out for compilers without class template argument deduction for aggregates (clang 16).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

NasError NasError::http(const Error& cause) {
  return NasError(Http{masked_chain(cause)});
}

NasError NasError::api(std::int64_t code, std::optional<std::string> message) {
  // A refusing web server may quote the request, secrets included, in its error page.
  if (message) message = mask_secrets(*message);
  return NasError(Api{code, std::move(message)});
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
  return Error(display());
}

std::string optional_notation(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + quoted_debug(*text) + ")";
}

}  // namespace vestrel::synology
