// File: live_events.hpp
// GET /api/events: the dashboard's live view of the farm, as server-sent events. On connecting,
// "status" (the /api/status object) and "jobs" (the whole list, as /api/jobs answers it); then
// "changes" ({"added":[...],"changed":[...],"removed":["uid",...]}) after each listing of the
// farm's watch that changed anything, "status" when the render server's health changes, and
// "action" while an action over many jobs runs (its progress, then null). A comment line every
// 15 s keeps proxies from closing a quiet stream. At most ServerLimits::event_streams streams at
// once, then 503 "Too many event streams"; with WEB_LIVE off the route is not there (404).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "web/message.hpp"
#include "web/web_state.hpp"

namespace vestrel::web {

boost::asio::awaitable<Response> handle_events(const Request& request, const WebState& state);

}  // namespace vestrel::web
