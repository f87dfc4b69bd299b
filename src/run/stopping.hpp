// File: stopping.hpp
// How a processing run ends when it is asked to stop. The caller holds a std::stop_source and
// lends the run its token; the run looks at it at its safe points: between two steps, and before
// each job of the submission loop. A request already sent is never cut: it finishes, or fails by
// its own timeout, and the run stops after it.
#pragma once

#include <cstddef>

#include "core/error.hpp"

namespace vestrel {

// Logs "Stopped by signal" (warn) and returns the error that ends a run stopped before its
// submission loop.
Error stopped_before_submission();

// Logs "Stopped by signal after submitting {done} of {total} jobs" (warn) and returns the error
// that ends a run stopped inside its submission loop; `done` jobs were sent.
Error stopped_during_submission(std::size_t done, std::size_t total);

// Whether a run's error is one of the two above: the run honoured a stop, nothing failed.
bool is_stop(const Error& error);

}  // namespace vestrel
