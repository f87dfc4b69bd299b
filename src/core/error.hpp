// File: error.hpp
// The general error value of Vestrel: a message with an optional cause, so that each layer can
// say what it was doing without losing what went wrong underneath. Every fallible operation
// returns Result<T>; only the entry point turns an Error into the report and the exit status.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace vestrel {

// What a caller may decide on without reading the message. Nearly every error is a failure; the
// other kinds are the few outcomes that end an operation early although nothing went wrong.
enum class ErrorKind : std::uint8_t {
  Failure,
  Stopped,  // the work was asked to stop and did so at a safe point (run/stopping.hpp)
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const noexcept { return message_; }
  // The error this one wraps, or nullptr.
  const Error* cause() const noexcept { return cause_.get(); }
  // This error's own kind; an error that wraps another is a failure unless made otherwise.
  ErrorKind kind() const noexcept { return kind_; }
  // What the layer that made this error knew of it in a form a program can decide on (which DSM
  // code, which kind of connection fault), or none. It is no part of the message or the report;
  // an error that wraps this one does not take it over (look along the chain).
  const std::error_code& code() const noexcept { return code_; }
  // This error with `code` attached.
  Error with_code(std::error_code code) && {
    code_ = code;
    return std::move(*this);
  }

  // This error as the cause of a new one that says what was being attempted.
  Error context(std::string message) const& { return Error(std::move(message), *this); }

  // The messages of every cause, outermost first (this error's own message excluded).
  std::vector<std::string> cause_chain() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;  // immutable, so copies may share it
  ErrorKind kind_ = ErrorKind::Failure;
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// The report that ends a failed run on standard error: "Error: " and the message, then, when
// there are causes, an empty line, "Caused by:" and the causes (indented by four blanks when
// there is one, numbered "    0: " ... when there are several). Ends with a line break. Masked
// for the process's secrets (core/secrets.hpp).
std::string format_error_report(const Error& error);

}  // namespace vestrel
