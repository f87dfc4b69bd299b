#include "processor/processing_run.hpp"

namespace vestrel {

// Placeholder until the NAS client lands: one-time mode fails plainly instead of pretending.
boost::asio::awaitable<Result<std::vector<SubmittedJob>>> run_processing(const Config&) {
  co_return fail("One-time processing is not available in this build yet");
}

}  // namespace vestrel
