/*
 * Builds the answers the handlers return and reads the parts of a request that routing needs. The
 * factories fill in status, content type and body, and leave the length to content_length, which
 * looks at whichever kind of body is held. Only text masks secrets; JSON bodies go out as given.
 */
#include "web/message.hpp"

#include <unistd.h>

#include "core/ascii.hpp"
#include "core/secrets.hpp"

namespace vestrel::web {

std::string_view find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (ascii::iequals(h.name, name)) return h.value;
  }
  return {};
}

std::string_view Request::path() const {
  const std::string_view t = target;
  // With no '?' find gives npos and substr keeps the whole target; "/api/jobs?x=1" gives
  // "/api/jobs".
  return t.substr(0, t.find('?'));
}

OpenFile::~OpenFile() {
  // Nothing useful can be done about a failed close of a descriptor that was only read.
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t Response::content_length() const {
  struct Length {
    std::uint64_t operator()(const std::string& s) const { return s.size(); }
    std::uint64_t operator()(std::string_view s) const { return s.size(); }
    std::uint64_t operator()(const FileSlice& f) const { return f.length; }
    std::uint64_t operator()(const StreamBody&) const { return 0; }
  };
  // A file slice counts its own length, not the file's size, so a partial answer announces just
  // the bytes it carries.
  return std::visit(Length{}, body);
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  // Text answers are mostly error texts, which quote what a peer said.
  if (secrets::needs_mask(body)) body = secrets::mask(body);
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

Response Response::shared_json(int status, std::shared_ptr<const void> owner, std::string_view body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  // Only the view is stored, so the bytes must lie in what the owner keeps alive, unchanged until
  // the response is gone.
  r.body = body;
  r.body_owner = std::move(owner);
  return r;
}

Response Response::event_stream(StreamBody body) {
  Response r;
  r.headers.push_back({"Content-Type", "text/event-stream"});
  r.headers.push_back({"Cache-Control", "no-store"});
  r.headers.push_back({"X-Accel-Buffering", "no"});
  r.body = std::move(body);
  return r;
}

}  // namespace vestrel::web
