/*
 * Runs a scripted HTTP server on one background thread and drives client requests on the caller's
 * thread. An accept loop starts one coroutine per connection; that coroutine reads a request,
 * records it, calls the handler and writes the returned bytes, then loops for the next request.
 * The recorded requests and the connection count are shared between the threads and guarded by one
 * mutex. The client half has an io_context of its own, which runs only while a request is being
 * sent.
 */
#include "test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/ascii.hpp"

namespace vestrel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Failures come back as an error code in the result tuple instead of an exception, so a dropped
// connection just ends its coroutine.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The first match wins, and the view points into this object, so it must not outlive it. A missing
// header and an empty one both give an empty view; has_header tells them apart.
std::string_view SeenRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii::iequals(h.name, name)) return h.value;
  }
  return {};
}

bool SeenRequest::has_header(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const http::Header& h) { return ascii::iequals(h.name, name); });
}

Reply reply(int status, std::string_view body, const std::vector<std::string>& extra) {
  std::string raw = "HTTP/1.1 " + http::status_line(status) + "\r\n";
  for (const auto& line : extra) raw += line + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  raw += body;
  return Reply{raw};
}

struct TestServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<ssl::context> tls;
  Handler handler;
  mutable std::mutex mutex;
  std::vector<SeenRequest> seen;
  int connections = 0;
  std::thread thread;

  template <class Stream>
  asio::awaitable<void> serve_stream(Stream& stream, int id, std::string server_name) {
    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // parser then needs.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // 1 GiB, since Beast's default limit for a request body is 1 MiB and a larger upload would
      // fail the read.
      parser.body_limit(std::uint64_t{1} << 30);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kAwait);
      if (ec) co_return;
      SeenRequest request;
      request.connection = id;
      request.method = std::string(parser.get().method_string());
      request.target = std::string(parser.get().target());
      for (const auto& f : parser.get()) {
        request.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      }
      request.body = parser.get().body();
      request.server_name = server_name;
      {
        // Recorded before the handler runs, so a test that has its answer also finds the request
        // in seen(). The lock is released first, so a handler may call seen() itself.
        std::lock_guard lock(mutex);
        seen.push_back(request);
      }
      const Reply r = handler(request);
      if (!r.raw.empty()) {
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(r.raw), kAwait);
        if (wec) co_return;
      }
      // The timer never expires in practice; the suspended coroutine keeps the socket open until
      // the server is torn down.
      if (r.stall) {
        asio::steady_timer forever(ioc, asio::steady_timer::time_point::max());
        co_await forever.async_wait(kAwait);
        co_return;
      }
      if (r.close) co_return;
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, int id) {
    if (!tls) {
      co_await serve_stream(socket, id, "");
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
    if (ec) co_return;
    // Null when the client sent no SNI, and a std::string must not be built from null.
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await serve_stream(stream, id, name ? name : "");
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      int id;
      {
        std::lock_guard lock(mutex);
        id = ++connections;
      }
      asio::co_spawn(ioc, serve(std::move(socket), id), asio::detached);
    }
  }
};

// The handler, TLS context and listening socket are ready before the thread starts, so a client
// can connect as soon as the constructor returns. The accept loop is spawned first because run()
// returns at once when it has no work.
TestServer::TestServer(Handler handler, std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->chain.string());
    impl_->tls->use_private_key_file(tls->key.string(), ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// The thread uses a raw pointer to impl_, so it must be joined before the members go away; stop()
// makes run() return even with stalled connections.
TestServer::~TestServer() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t TestServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string TestServer::url(std::string_view path, std::string_view host) const {
  return std::string(impl_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port()) +
         std::string(path);
}

std::vector<SeenRequest> TestServer::seen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

int TestServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

struct ClientRig::Impl {
  asio::io_context ioc;
};

ClientRig::ClientRig() : impl_(std::make_unique<Impl>()) {}
ClientRig::~ClientRig() = default;

http::Client ClientRig::make(http::ClientOptions options) {
  return http::Client(impl_->ioc.get_executor(), std::move(options));
}

Result<http::Response> ClientRig::send(http::Client& client, http::Request request) {
  return send(client, std::move(request), {});
}

Result<http::Response> ClientRig::send(http::Client& client,
                                       http::Request request,
                                       http::Client::BodySink sink) {
  std::optional<Result<http::Response>> out;
  std::exception_ptr failure;
  asio::co_spawn(impl_->ioc, client.send(std::move(request), std::move(sink)),
                 [&](std::exception_ptr e, Result<http::Response> r) {
                   failure = e;
                   if (!e) out = std::move(r);
                 });
  // The previous run() ended for lack of work and left the context stopped; without restart() a
  // second send would return at once with `out` empty. The handler's references to locals hold
  // because run() comes back only after the work is done.
  impl_->ioc.restart();
  impl_->ioc.run();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::logic_error("the request did not finish");
  return std::move(*out);
}

}  // namespace vestrel::testing
