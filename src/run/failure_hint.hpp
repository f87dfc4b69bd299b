// File: failure_hint.hpp
// A failed run's hint: one sentence, after the report, that says in an operator's words what is
// wrong and which setting to check. It is a value, so that whoever reports a failure (the
// one-time run's report, web mode's log) can show it beside the unchanged report. It reads the
// codes the components attach to their errors (Error::code): DSM's codes, the HTTP client's
// connection faults, a missing setting; a failure without one it knows gets no hint.
#pragma once

#include <optional>
#include <string>

#include "core/config.hpp"
#include "core/dotenv.hpp"
#include "core/error.hpp"

namespace vestrel {

// What a hint may name besides the error: each is null when the caller does not have it.
struct HintContext {
  const Config* config = nullptr;      // the settings of the failed run (for the peers' addresses)
  const DotenvLoad* dotenv = nullptr;  // what was read from .env at start-up
};

// The hint for `error`, without the "Hint: " that starts its line, or nullopt. The first error
// along the chain (outermost first) with a code it knows decides.
std::optional<std::string> failure_hint(const Error& error, const HintContext& context);

// A failed run's report as the operator reads it: format_error_report's text and the hint.
struct FailureReport {
  std::string report;  // ends with a line break
  std::optional<std::string> hint;

  // What a one-time run prints on standard error: the report, then "Hint: " and the hint on a
  // line of its own when there is one.
  std::string text() const;
};

// The one place a failure's report and hint are made, for the one-time run's standard error and
// for the run journal alike.
FailureReport failure_report(const Error& error, const HintContext& context);

}  // namespace vestrel
