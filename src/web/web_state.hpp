// File: web_state.hpp
// What every request handler of the dashboard server receives: the configuration (read-only)
// and the generation marker that all handlers and background runs share.
#pragma once

#include <memory>

#include "core/config.hpp"
#include "web/generation_marker.hpp"

namespace vestrel::web {

struct WebState {
  Config config;
  std::shared_ptr<GenerationMarker> last_generation = std::make_shared<GenerationMarker>();
};

}  // namespace vestrel::web
