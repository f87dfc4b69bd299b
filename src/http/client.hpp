// File: client.hpp
// Vestrel's HTTP/1.1 client over Beast: http and https (certificate and host name verified, SNI,
// SSL_CERT_FILE / SSL_CERT_DIR honoured), one kept-alive connection per host reused across
// requests, an optional total deadline per request, redirects followed (at most 10), and a
// successful answer's body handed to the caller piece by piece as it arrives when asked.
// Beast and Asio's I/O types stay behind the pimpl; callers see plain values.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"

namespace vestrel::http {

// Why a request got no answer, in the few kinds an operator acts on differently. The client
// attaches it (Error::code) to its "error sending request for url (URL)" error; other failures
// of the exchange carry no code.
enum class SendFault {
  refused = 1,  // nothing accepts connections at the address
  timed_out,    // no connection or no answer within the time limit
  unreachable,  // no route to the host or its network
  tls,          // the TLS set-up or handshake failed, the certificate check included
  dns,          // the host name could not be resolved
};
const std::error_category& send_fault_category() noexcept;
inline std::error_code make_error_code(SendFault fault) noexcept {
  return {static_cast<int>(fault), send_fault_category()};
}

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // added to the client's default headers
  std::string body;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;  // the raw bytes as received (empty when body_error is set or a sink took them)
  std::optional<Error> body_error;  // set when the headers arrived but the body could not be read

  bool success() const { return status >= 200 && status <= 299; }
  // The first header of that name (case-insensitive), or the empty text.
  std::string_view header(std::string_view name) const;
  // The body decoded by the Content-Type charset: UTF-8 when none is given (undecodable bytes
  // become U+FFFD); ISO-8859-1 / Latin-1 and windows-1251 are known too.
  std::string text() const;
};

// "500 Internal Server Error": the code and the standard reason phrase.
std::string status_line(int status);

// Decodes `bytes` in `charset` (case-insensitive; unknown charsets read as UTF-8) into UTF-8.
std::string decode_text(std::string_view bytes, std::string_view charset);

struct ClientOptions {
  // Total time per request, from connecting until the whole body is read. None when empty.
  std::optional<std::chrono::milliseconds> timeout;
  // When set, a request that runs past `timeout` fails as one that got no answer, even when its
  // header had arrived, with this text as the cause. Otherwise the cause is "operation timed
  // out", and a body that stalls past the limit is the answer's body_error.
  std::optional<std::string> timeout_cause;
  // Sent with every request (e.g. the render server's shared secret).
  std::vector<Header> default_headers;
  int max_redirects = 10;
  // Rewrites a URL before it appears in an error text, so that secrets in a query never leak.
  std::function<std::string(std::string_view url)> redact_url;
};

class Client {
 public:
  explicit Client(const boost::asio::any_io_executor& executor, ClientOptions options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends the request and reads the whole answer. Fails (no answer at all) with
  //   "error sending request for url (URL)"  -- cause: what went wrong (refused, TLS, timeout)
  //   "builder error: ..."                   -- the URL cannot be used
  // A non-2xx status is not a failure.
  boost::asio::awaitable<Result<Response>> send(Request request);

  // Takes the body of a 2xx answer piece by piece while it is read, so that a large answer can be
  // worked on as it arrives instead of being held whole. A piece is the next bytes of the body
  // (after any chunked framing), valid only during the call; the pieces come in order, on the
  // client's executor. An exception counts as the error "error decoding response body" with the
  // exception's text as its cause.
  using BodySink = std::function<Status(std::string_view piece)>;

  // send(), with the body of the final answer given to `sink` instead of Response::body when that
  // answer is a 2xx (redirects and other answers are read as send() reads them). When the sink
  // fails, it gets no more pieces; the rest of the body is still read and dropped, so a failure
  // to read it is reported first, as when the whole body is read before it is looked at;
  // otherwise the answer carries the sink's error as its body_error. The limits and failure
  // texts are send()'s. What the sink refers to must live until the call completes.
  boost::asio::awaitable<Result<Response>> send(Request request, BodySink sink);

  // How many TCP connections this client has opened so far.
  std::size_t connections_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "error decoding response body", with `cause` saying why: for a body that could not be read, and
// for one that is not what the caller expected (JSON that does not parse).
inline Error decoding_error(std::string cause) {
  return Error("error decoding response body", Error(std::move(cause)));
}

}  // namespace vestrel::http

template <>
struct std::is_error_code_enum<vestrel::http::SendFault> : std::true_type {};
