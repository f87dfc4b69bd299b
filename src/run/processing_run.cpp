#include "run/processing_run.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "http/client.hpp"
#include "run/run_lock.hpp"
#include "run/stopping.hpp"
#include "synology/nas_client.hpp"
#include "synology/spreadsheet.hpp"

// g++ 12 inlines Asio's coroutine frame allocator (aligned_alloc) and its matching sized delete,
// then mistakes the pair for a mismatch. The frame's new and delete are Asio's own and agree.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vestrel {

namespace {

constexpr std::string_view kTarget = "vestrel::processor";

std::unexpected<SubmissionFailure> failed(Error error) {
  return std::unexpected(SubmissionFailure{std::move(error), false});
}

// The steps between login and logout. A failure ends them at once; so does a stop request, at
// the first safe point after it.
boost::asio::awaitable<std::expected<std::vector<SubmittedJob>, SubmissionFailure>> run_signed_in(
    synology::NasClient& nas, const Config& config, SubmissionOptions options) {
  const std::stop_token stop = options.stop;
  if (stop.stop_requested()) co_return failed(stopped_before_submission());
  auto info = co_await nas.get_info();
  if (!info) co_return failed(info.error().to_error());
  log::info(kTarget, "Connected to NAS: {}", info->hostname);

  if (stop.stop_requested()) co_return failed(stopped_before_submission());
  auto found = co_await synology::find_spreadsheet(nas, config.nas_file);
  if (!found) co_return failed(found.error());
  if (stop.stop_requested()) co_return failed(stopped_before_submission());
  auto bytes = co_await synology::export_spreadsheet(nas, found->file_id, found->name);
  if (!bytes) co_return failed(bytes.error().to_error());
  log::info(kTarget, "Exported {} bytes to memory", bytes->size());
  if (stop.stop_requested()) co_return failed(stopped_before_submission());

  auto tables = read_workbook_tables(*bytes);
  if (!tables) co_return failed(tables.error());
  bytes->clear();
  bytes->shrink_to_fit();
  log::info(kTarget, "Workbook contains {} sheets", tables->size());
  if (log::log_enabled(log::Level::Debug, kTarget)) {
    for (std::size_t i = 0; i < tables->size(); ++i) {
      const auto& table = (*tables)[i];
      log::debug(kTarget, "Sheet #{}: '{}' | Headers: {} | Rows: {}", i + 1, table.name, table.headers.size(),
                 table.rows.size());
    }
  }

  co_return co_await prepare_and_submit_jobs(*tables, config, std::move(options));
}

// Whether the run failed because the NAS let a request run out of time. A logout then would only
// wait out the same limit again before the run could report its failure.
bool nas_did_not_answer(const Error& error, const Config& config) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->code() == http::SendFault::timed_out && e->message().find(config.nas_fqdn) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<SubmittedJob>>> run_processing(const Config& config,
                                                                         std::stop_token stop) {
  SubmissionOptions options;
  options.stop = std::move(stop);
  co_return co_await run_processing_with(config, std::move(options));
}

boost::asio::awaitable<Result<std::vector<SubmittedJob>>> run_processing_with(const Config& config,
                                                                              SubmissionOptions options) {
  // With skipping on, this run's listing of the queue and its submissions must not interleave
  // with another run's on this host. A dry run submits nothing, so it never waits.
  RunLock lock;
  if (config.skip_existing_jobs && !options.dry_run) {
    auto taken = co_await acquire_run_lock(config.lock_file, options.stop);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    lock = std::move(*taken);
  }

  const auto executor = co_await boost::asio::this_coro::executor;
  auto nas = synology::NasClient::create(executor, config.nas_fqdn);

  if (auto login = co_await nas.login(config.nas_user, config.nas_pass); !login) {
    co_return std::unexpected(login.error().to_login_error());
  }
  log::info(kTarget, "Successfully authenticated with Synology NAS");

  const std::stop_token stop = options.stop;
  auto submitted = co_await run_signed_in(nas, config, std::move(options));
  if (!submitted) {
    // The run's own failure is the one reported; a logout that fails as well is only logged.
    // After a stop, or a refusal to go on before anything changed on the render server, the
    // logout is logged as after a run that succeeded. After any other failure it is quiet (at
    // debug, a failed one a warning), so that the run's log ends with the failure as it did
    // when such a run left its session open.
    const bool announced = stop.stop_requested() || submitted.error().close_session;
    if (!announced && nas_did_not_answer(submitted.error().error, config)) {
      log::debug(kTarget, "Not logging out after the failure: the NAS did not answer in time");
      co_return std::unexpected(std::move(submitted.error().error));
    }
    if (auto logout = co_await nas.logout(); !logout) {
      if (announced) {
        log::error(kTarget, "Logout failed: {}", logout.error().display());
      } else {
        log::warn(kTarget, "Logout after the failure failed: {}", logout.error().display());
      }
    } else if (announced) {
      log::info(kTarget, "Session terminated successfully");
    } else {
      log::debug(kTarget, "Session terminated after the failure");
    }
    co_return std::unexpected(std::move(submitted.error().error));
  }

  if (auto logout = co_await nas.logout(); !logout) co_return std::unexpected(logout.error().to_error());
  log::info(kTarget, "Session terminated successfully");
  co_return std::move(*submitted);
}

}  // namespace vestrel
