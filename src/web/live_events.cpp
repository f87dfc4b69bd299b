#include "web/live_events.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "web/job_api.hpp"

namespace vestrel::web {

namespace asio = boost::asio;

namespace {

// How long a stream may stay silent: proxies and browsers close idle connections after a minute
// or so.
constexpr std::chrono::milliseconds kKeepAlive{15'000};
constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";

// One stream's producer: its first frames, then what its subscription brings.
class LiveStream {
 public:
  LiveStream(std::shared_ptr<farm::FarmWatch::Subscription> subscription, std::string first)
      : subscription_(std::move(subscription)), first_(std::move(first)) {}

  asio::awaitable<std::optional<std::string>> next() {
    if (first_) co_return std::exchange(first_, std::nullopt);
    auto frames = co_await subscription_->next(kKeepAlive);
    if (frames.empty()) {
      if (subscription_->ended()) co_return std::nullopt;
      co_return std::string(kKeepAliveComment);
    }
    std::string text;
    for (const auto& frame : frames) text += *frame;
    co_return text;
  }

 private:
  std::shared_ptr<farm::FarmWatch::Subscription> subscription_;
  std::optional<std::string> first_;
};

}  // namespace

asio::awaitable<Response> handle_events(const Request&, const WebState& state) {
  if (!state.config.web_live || !state.farm) co_return Response::empty(404);
  auto slot = state.event_streams->try_take();
  if (!slot) co_return Response::text(503, std::string(kTooManyEventStreams));
  // The status first, so that the page knows how the render server is before it sees the list.
  auto stream =
      std::make_shared<LiveStream>(state.farm->subscribe(), farm::event_frame("status", status_json(state)));
  co_return Response::event_stream({[stream] { return stream->next(); }, std::move(*slot)});
}

}  // namespace vestrel::web
