// The dashboard's route table, in the order the server registers it.
#include <cstdlib>
#include <memory>

#include "web/font_directory.hpp"
#include "web/job_api.hpp"
#include "web/live_events.hpp"
#include "web/router.hpp"
#include "web/run_api.hpp"
#include "web/static_files.hpp"

namespace vestrel::web {

namespace asio = boost::asio;

namespace {

// Handlers are plain lambdas that call coroutines with what they need by value, so no coroutine
// frame refers to a lambda's captures.
asio::awaitable<Response> serve_embedded(const EmbeddedFile* file) {
  co_return embedded_response(*file);
}

Handler embedded(const EmbeddedFile& file) {
  return [file = &file](const Request&, const WebState&) { return serve_embedded(file); };
}

// The page follows the render server live unless WEB_LIVE is off; then it is served with its
// root element saying so, and it is the page that refreshes every 60 s alone.
constexpr std::string_view kLiveOn = R"(data-live="on")";
constexpr std::string_view kLiveOff = R"(data-live="off")";

asio::awaitable<Response> serve_page(const EmbeddedFile* file, bool live) {
  if (live) co_return embedded_response(*file);
  static const std::string without_live = [file] {
    std::string page(file->bytes);
    if (const auto at = page.find(kLiveOn); at != std::string::npos)
      page.replace(at, kLiveOn.size(), kLiveOff);
    return page;
  }();
  Response response = embedded_response(*file);
  response.body = std::string_view(without_live);
  co_return response;
}

Handler page(const EmbeddedFile& file) {
  return [file = &file](const Request&, const WebState& state) {
    return serve_page(file, state.config.web_live);
  };
}

// The request outlives this coroutine: the router awaits it.
asio::awaitable<Response> serve_font(std::shared_ptr<const FontDirectory> fonts, const Request& request) {
  const std::string_view path = request.path();
  const std::string_view below = path.size() > kFontPrefix.size() ? path.substr(kFontPrefix.size() + 1) : "";
  co_return fonts->serve(request, below);
}

// For load balancers, reverse proxies and the service's own probes: it answers from memory and
// never asks the NAS or the render server, so frequent probes cost nothing and a slow peer does
// not make the dashboard look down.
asio::awaitable<Response> serve_health(const Request&, const WebState&) {
  Response response;
  response.headers.push_back({"Content-Type", "text/plain"});
  response.headers.push_back({"Cache-Control", "no-store"});
  response.body = std::string_view("ok");
  co_return response;
}

const EmbeddedFile& embedded_at(std::string_view path) {
  for (const auto& file : embedded_files()) {
    if (file.path == path) return file;
  }
  std::abort();  // the table below names only embedded paths
}

}  // namespace

Router make_router() {
  Router router;
  router.add(Methods::Get, "/", page(embedded_at("/")));
  router.add(Methods::Get, "/favicon.ico", embedded(embedded_at("/favicon.ico")));
  router.add(Methods::Get, "/static/style.css", embedded(embedded_at("/static/style.css")));
  router.add(Methods::Get, "/static/app.js", embedded(embedded_at("/static/app.js")));
  router.add(Methods::Get, "/static/schedule.js", embedded(embedded_at("/static/schedule.js")));
  router.add(Methods::Get, "/static/fontawesome/all.min.css",
             embedded(embedded_at("/static/fontawesome/all.min.css")));
  router.add(Methods::Get, "/assets/logo.png", embedded(embedded_at("/assets/logo.png")));
  router.add(Methods::Get, "/api/jobs", handle_list_jobs);
  router.add(Methods::Post, "/api/generate", handle_generate);
  router.add(Methods::Post, "/api/cleanup", handle_cleanup);
  router.add(Methods::Get, "/api/status", handle_status);
  router.add(Methods::Get, "/api/events", handle_events);
  router.add(Methods::Get, "/api/runs", handle_runs);
  router.add(Methods::Get, "/api/runs/{id}", handle_run);
  router.add(Methods::Post, "/api/jobs/stop-all", handle_stop_all);
  router.add(Methods::Post, "/api/jobs/retry-failed", handle_retry_failed);
  router.add(Methods::Post, "/api/jobs/{uid}/stop", handle_stop_job);
  router.add(Methods::Post, "/api/jobs/{uid}/retry", handle_retry_job);
  router.add(Methods::Get, "/healthz", serve_health, Access::Open);

  // The font directory is taken relative to the working directory at each request, so fonts
  // copied there after start-up are served too.
  auto fonts = std::make_shared<const FontDirectory>(std::string(kFontDirectory));
  router.add_directory(std::string(kFontPrefix), [fonts](const Request& request, const WebState&) {
    return serve_font(fonts, request);
  });
  return router;
}

}  // namespace vestrel::web
