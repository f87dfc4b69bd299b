// File: answer_headers.hpp
// The headers that every answer of the dashboard server carries, whoever wrote it (the router,
// or the connection when a request could not be read): no page of another site may frame the
// dashboard, and the page runs only the scripts, styles, fonts and images it is served from
// here, and talks to nothing but this server.
#pragma once

#include <string_view>

namespace vestrel::web {

inline constexpr std::string_view kFrameOptions = "DENY";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace vestrel::web
