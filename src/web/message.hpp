// File: message.hpp
// The dashboard server's requests and responses as plain values, so that routing and the
// handlers can be exercised without a socket. The server turns the wire format into a Request
// and writes a Response back; nothing here knows about Beast.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "web/event_streams.hpp"

namespace vestrel::web {

struct Header {
  std::string name;
  std::string value;
};

// The first header of that name (case-insensitive), or the empty text.
std::string_view find_header(const std::vector<Header>& headers, std::string_view name);

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent: the path and an optional query
  std::vector<Header> headers;
  // Set by the router for a route with "{name}" segments: what stands in each, in order, as
  // sent (still percent-encoded).
  std::vector<std::string> path_params = {};

  std::string_view header(std::string_view name) const { return find_header(headers, name); }
  // The target without its query.
  std::string_view path() const;
};

// A file opened for reading; closes its descriptor when the last response that uses it is gone.
class OpenFile {
 public:
  OpenFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Part of a file on disk, which the server streams in 64 KiB chunks.
struct FileSlice {
  std::shared_ptr<const OpenFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A body written as it is produced (server-sent events). The head goes out at once, then each
// text that `next` gives, as soon as it is given, until it gives nullopt, the client goes away or
// the server's shutdown begins; then the connection closes. An empty text is skipped.
// When the client goes away or the shutdown begins while `next` waits, its wait is cancelled
// (Asio's per-operation cancellation, which every Asio wait awaited with use_awaitable honours),
// so `next` must wait only on operations that honour it. Calls never overlap and all run on the
// connection's executor; the body outlives each of them, so `next` may be a coroutine lambda
// that uses its own captures.
struct StreamBody {
  std::function<boost::asio::awaitable<std::optional<std::string>>()> next;
  // The stream's place under the server's limit on streams, held for as long as the body lives.
  EventStreams::Slot slot;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // Content-Length is the server's business, not listed here
  // A string_view body refers to bytes that live as long as the program (the embedded files), or
  // as long as `body_owner` holds them.
  std::variant<std::string, std::string_view, FileSlice, StreamBody> body;
  // What a string_view body that is not the program's own lives in: an answer that many
  // responses share, such as the farm watch's job list.
  std::shared_ptr<const void> body_owner;
  // HEAD: the headers of the GET answer, Content-Length included, and no body bytes.
  bool omit_body = false;
  // 304 carries no Content-Length: it would describe the representation, not this empty body.
  bool send_content_length = true;

  // 0 for a stream, whose length is not known: the server frames it without Content-Length.
  std::uint64_t content_length() const;
  bool is_stream() const { return std::holds_alternative<StreamBody>(body); }
  std::string_view header(std::string_view name) const { return find_header(headers, name); }

  static Response empty(int status);
  // "text/plain; charset=utf-8", the body masked for the process's secrets (core/secrets.hpp)
  static Response text(int status, std::string body);
  // "application/json"
  static Response json(int status, std::string body);
  // "application/json", a body that lives in `owner` and is shared, not copied.
  static Response shared_json(int status, std::shared_ptr<const void> owner, std::string_view body);
  // 200 with "text/event-stream", "Cache-Control: no-store" (a stream is never the same twice)
  // and "X-Accel-Buffering: no" (a buffering proxy such as nginx would hold the events back).
  static Response event_stream(StreamBody body);
};

}  // namespace vestrel::web
