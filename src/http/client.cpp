// The client's connections and exchanges. Every I/O step takes its failure as a value
// (as_tuple) and turns it into the cause of "error sending request for url (URL)"; a stray
// exception is caught once, at the top of send(), so none leaves the component.
#include "http/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "core/ascii.hpp"
#include "http/detail/connection.hpp"
#include "http/url.hpp"
#include "vestrel/version.hpp"

namespace vestrel::http {

namespace detail {

void set_deadline(Connection& c, const std::optional<Clock::time_point>& deadline) {
  if (deadline) {
    c.tcp().expires_at(*deadline);
  } else {
    c.tcp().expires_never();
  }
}

bool closed_by_peer(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
         ec == ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "operation timed out";
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
      ec == ssl::error::stream_truncated) {
    return "connection closed before message completed";
  }
  if (ec == bhttp::error::body_limit) return "response body is larger than 512 MiB";
  if (ec == bhttp::error::header_limit) return "response header is larger than 64 KiB";
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
    return "invalid HTTP response: " + ec.message();
  }
  return ec.message();
}

std::error_code fault_of(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return SendFault::timed_out;
  if (ec == asio::error::connection_refused) return SendFault::refused;
  if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable) {
    return SendFault::unreachable;
  }
  if (ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated) {
    return SendFault::tls;
  }
  return {};
}

}  // namespace detail

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using detail::Attempt;
using detail::Clock;
using detail::closed_by_peer;
using detail::Connection;
using detail::describe;
using detail::kAwait;
using detail::round_trip;
using detail::set_deadline;
using BodySink = Client::BodySink;

// The User-Agent names the release.
constexpr std::string_view kUserAgent = "vestrel/" VESTREL_VERSION;

// A connection that could not be made: the cause's text, and its kind when it has one.
std::unexpected<Error> failed_with(std::string cause, std::error_code fault) {
  return std::unexpected(Error(std::move(cause)).with_code(fault));
}

class SendFaultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vestrel.http.send"; }
  std::string message(int value) const override {
    switch (static_cast<SendFault>(value)) {
      case SendFault::refused:
        return "connection refused";
      case SendFault::timed_out:
        return "timed out";
      case SendFault::unreachable:
        return "host unreachable";
      case SendFault::tls:
        return "TLS failed";
      case SendFault::dns:
        return "host name not resolved";
    }
    return "unknown send fault";
  }
};

bool is_token_char(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_token(std::string_view s) {
  return !s.empty() &&
         std::ranges::all_of(s, [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// A value with a line break would let it smuggle a header (or a second request) onto the wire.
bool valid_field_value(std::string_view s) {
  return std::ranges::none_of(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct Client::Impl {
  // Every exchange runs on this strand, and every stream and resolver lives on it: the streams'
  // deadline timers then never fire on one thread while the exchange touches the socket on another.
  asio::strand<asio::any_io_executor> executor;
  ClientOptions options;
  std::atomic<std::size_t> opened{0};

  std::mutex mutex;  // guards what follows; never held across a suspension
  std::map<std::string, std::unique_ptr<Connection>> idle;
  std::unique_ptr<ssl::context> tls;
  std::string tls_failure;

  Impl(const asio::any_io_executor& ex, ClientOptions opts)
      : executor(asio::make_strand(ex)), options(std::move(opts)) {}

  std::string shown(std::string_view url) const {
    return options.redact_url ? options.redact_url(url) : std::string(url);
  }
  Error sending_error(std::string_view url, std::string cause, std::error_code fault = {}) const {
    return Error("error sending request for url (" + shown(url) + ")", Error(std::move(cause)))
        .with_code(fault);
  }
  static bool past(const std::optional<Clock::time_point>& deadline) {
    return deadline && Clock::now() >= *deadline;
  }
  // Once the deadline has passed, whatever ended the request, the limit is the reason to give.
  std::string failure_cause(std::string cause, const std::optional<Clock::time_point>& deadline) const {
    if (past(deadline) && options.timeout_cause) return *options.timeout_cause;
    return cause;
  }
  static std::error_code failure_fault(std::error_code fault,
                                       const std::optional<Clock::time_point>& deadline) {
    return past(deadline) ? std::error_code(SendFault::timed_out) : fault;
  }

  // A kept-alive connection for `origin`, unless the peer has closed it while it sat idle
  // (a pending end of stream, or anything unsolicited): finding that out now, before sending,
  // means a request that cannot be repeated safely never goes out on a dead connection.
  std::unique_ptr<Connection> take_idle(const std::string& origin) {
    std::unique_ptr<Connection> c;
    {
      std::lock_guard lock(mutex);
      auto it = idle.find(origin);
      if (it == idle.end()) return nullptr;
      c = std::move(it->second);
      idle.erase(it);
    }
    char probe;
    const auto n = ::recv(c->tcp().socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return c;
    return nullptr;  // closed, reset or holding stray bytes: not reusable
  }
  void give_back(const std::string& origin, std::unique_ptr<Connection> c) {
    std::lock_guard lock(mutex);
    idle[origin] = std::move(c);
  }

  // The TLS context is made on the first https request; it reads SSL_CERT_FILE and
  // SSL_CERT_DIR (through the default verify paths) at that moment.
  ssl::context* tls_context(std::string& failure) {
    std::lock_guard lock(mutex);
    if (!tls && tls_failure.empty()) {
      try {
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        boost::system::error_code ec;
        ctx->set_default_verify_paths(ec);
        if (ec) {
          tls_failure = "cannot load the trusted certificates: " + ec.message();
        } else {
          ctx->set_verify_mode(ssl::verify_peer, ec);
          tls = std::move(ctx);
        }
      } catch (const std::exception& e) {
        tls_failure = std::string("cannot set up TLS: ") + e.what();
      }
    }
    failure = tls_failure;
    return tls.get();
  }

  asio::awaitable<Result<std::unique_ptr<Connection>>> connect(Target target,
                                                               std::optional<Clock::time_point> deadline) {
    // An IP literal needs no resolver: asking it would only cost a round trip through the
    // resolver's own thread on every new connection.
    boost::system::error_code literal_ec;
    const auto literal =
        target.host_is_ip ? asio::ip::make_address(target.host, literal_ec) : asio::ip::address{};
    const bool resolve = !target.host_is_ip || literal_ec;
    tcp::resolver::results_type endpoints;
    if (resolve) {
      tcp::resolver resolver(executor);
      auto [resolve_ec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                                   tcp::resolver::numeric_service, kAwait);
      if (resolve_ec) co_return failed_with("dns error: " + resolve_ec.message(), SendFault::dns);
      endpoints = std::move(results);
    }

    auto c = std::make_unique<Connection>();
    ssl::context* ctx = nullptr;
    if (target.tls) {
      std::string failure;
      ctx = tls_context(failure);
      if (!ctx) co_return failed_with(failure, SendFault::tls);
      c->secure = std::make_unique<ssl::stream<beast::tcp_stream>>(executor, *ctx);
    } else {
      c->plain = std::make_unique<beast::tcp_stream>(executor);
    }
    set_deadline(*c, deadline);
    boost::system::error_code connect_ec;
    if (resolve) {
      auto [ec, endpoint] = co_await c->tcp().async_connect(endpoints, kAwait);
      connect_ec = ec;
    } else {
      auto [ec] = co_await c->tcp().async_connect(tcp::endpoint(literal, target.port), kAwait);
      connect_ec = ec;
    }
    if (connect_ec) co_return failed_with(describe(connect_ec), detail::fault_of(connect_ec));
    opened.fetch_add(1, std::memory_order_relaxed);
    boost::system::error_code
        ignored;  // Nagle only delays small requests; without the option they still work
    c->tcp().socket().set_option(tcp::no_delay(true), ignored);
    if (!c->secure) co_return c;

    // Host name checks by OpenSSL itself (not a verify callback) give the clearest reasons.
    SSL* handle = c->secure->native_handle();
    if (target.host_is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.host.c_str());
    } else {
      SSL_set1_host(handle, target.host.c_str());
      SSL_set_tlsext_host_name(handle, target.host.c_str());
    }
    set_deadline(*c, deadline);
    auto [handshake_ec] = co_await c->secure->async_handshake(ssl::stream_base::client, kAwait);
    if (handshake_ec) {
      const long verify = SSL_get_verify_result(handle);
      if (verify != X509_V_OK) {
        co_return failed_with(
            std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify),
            SendFault::tls);
      }
      if (handshake_ec == beast::error::timeout)
        co_return failed_with(describe(handshake_ec), SendFault::timed_out);
      // A peer that closes the connection at the handshake speaks no TLS on that port, as a
      // plain HTTP server does.
      if (closed_by_peer(handshake_ec)) co_return failed_with(describe(handshake_ec), SendFault::tls);
      co_return failed_with("TLS handshake failed: " + handshake_ec.message(), SendFault::tls);
    }
    co_return c;
  }

  // One request and its answer, over a kept-alive connection when there is one. The request is
  // owned by the caller, which awaits this at once.
  asio::awaitable<Result<Response>> exchange(Target target,
                                             const detail::Message& request,
                                             const BodySink& sink,
                                             std::optional<Clock::time_point> deadline) {
    const std::string origin = target.origin();
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Connection> c = take_idle(origin);
      const bool reused = c != nullptr;
      if (!c) {
        auto made = co_await connect(target, deadline);
        if (!made)
          co_return std::unexpected(sending_error(target.url, failure_cause(made.error().message(), deadline),
                                                  failure_fault(made.error().code(), deadline)));
        c = std::move(*made);
      }
      Attempt a;
      if (c->secure) {
        a = co_await round_trip(*c->secure, *c, request, sink, deadline);
      } else {
        a = co_await round_trip(*c->plain, *c, request, sink, deadline);
      }
      if (!a.response) {
        if (a.stale && reused && attempt == 0) continue;
        co_return std::unexpected(
            sending_error(target.url, failure_cause(a.failure, deadline), failure_fault(a.fault, deadline)));
      }
      if (a.response->body_error && past(deadline) && options.timeout_cause) {
        co_return std::unexpected(sending_error(target.url, *options.timeout_cause, SendFault::timed_out));
      }
      if (a.keep && !a.response->body_error) give_back(origin, std::move(c));
      co_return std::move(*a.response);
    }
  }

  asio::awaitable<Result<Response>> send(Request request, BodySink sink) {
    auto target = parse_target(request.url);
    if (!target) co_return std::unexpected(target.error());
    if (!valid_token(request.method)) co_return fail("builder error: invalid HTTP method");

    // Request headers replace default headers of the same name; both may replace ours.
    std::vector<Header> headers;
    {
      std::set<std::string> given;
      for (const auto& h : request.headers) given.insert(ascii::lower(h.name));
      for (const auto& h : options.default_headers) {
        if (!given.contains(ascii::lower(h.name))) headers.push_back(h);
      }
      headers.insert(headers.end(), request.headers.begin(), request.headers.end());
    }
    for (const auto& h : headers) {
      if (!valid_token(h.name)) co_return fail("builder error: invalid header name");
      if (!valid_field_value(h.value)) co_return fail("builder error: invalid value for header " + h.name);
    }

    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + *options.timeout;

    for (int redirects = 0;; ++redirects) {
      detail::Message message;
      const auto verb = bhttp::string_to_verb(request.method);
      if (verb == bhttp::verb::unknown) {
        message.method_string(request.method);
      } else {
        message.method(verb);
      }
      message.target(target->target);
      message.version(11);
      message.set(bhttp::field::host, target->host_header);
      message.set(bhttp::field::user_agent, kUserAgent);
      message.set(bhttp::field::accept, "*/*");
      std::set<std::string> replaced;
      for (const auto& h : headers) {
        if (replaced.insert(ascii::lower(h.name)).second) message.erase(h.name);
        message.insert(h.name, h.value);
      }
      message.body() = request.body;
      message.prepare_payload();

      auto answer = co_await exchange(*target, message, sink, deadline);
      if (!answer || !is_redirect(answer->status) || answer->body_error) co_return answer;
      const std::string_view location = answer->header("Location");
      if (location.empty()) co_return answer;
      auto next_url = resolve_location(target->url, location);
      if (!next_url) co_return answer;
      auto next = parse_target(*next_url);
      if (!next) co_return answer;  // somewhere this client does not go: the caller gets the redirect
      if (redirects >= options.max_redirects) {
        co_return std::unexpected(Error("error following redirect for url (" + shown(target->url) + ")",
                                        Error("too many redirects")));
      }

      const int status = answer->status;
      if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
        if (request.method != "HEAD") request.method = "GET";
        request.body.clear();
        std::erase_if(headers, [](const Header& h) {
          const auto n = ascii::lower(h.name);
          return n == "content-type" || n == "content-length" || n == "transfer-encoding" ||
                 n == "content-encoding";
        });
      }
      // Credentials meant for one server do not follow a redirect to another: neither the
      // standard ones nor the client's default headers (the render server's shared secret).
      if (next->origin() != target->origin()) {
        std::erase_if(headers, [this](const Header& h) {
          const auto n = ascii::lower(h.name);
          if (n == "authorization" || n == "cookie" || n == "proxy-authorization") return true;
          return std::ranges::any_of(options.default_headers,
                                     [&](const Header& d) { return ascii::lower(d.name) == n; });
        });
      }
      target = std::move(next);
    }
  }
};

const std::error_category& send_fault_category() noexcept {
  static const SendFaultCategory category;
  return category;
}

Client::Client(const boost::asio::any_io_executor& executor, ClientOptions options)
    : impl_(std::make_unique<Impl>(executor, std::move(options))) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

boost::asio::awaitable<Result<Response>> Client::send(Request request) {
  return send(std::move(request), BodySink{});
}

boost::asio::awaitable<Result<Response>> Client::send(Request request, BodySink sink) {
  // The Impl stays where it is when the Client object is moved.
  Impl* impl = impl_.get();
  std::string url = request.url;
  try {
    co_return co_await asio::co_spawn(impl->executor, impl->send(std::move(request), std::move(sink)),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return std::unexpected(impl->sending_error(encode_url_text(url), e.what()));
  }
}

std::size_t Client::connections_opened() const {
  return impl_->opened.load(std::memory_order_relaxed);
}

}  // namespace vestrel::http
