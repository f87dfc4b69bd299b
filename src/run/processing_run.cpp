#include "run/processing_run.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "core/logging.hpp"
#include "run/stopping.hpp"
#include "synology/nas_client.hpp"
#include "synology/spreadsheet.hpp"

namespace vestrel {

namespace {

constexpr std::string_view kTarget = "vestrel::processor";

// Without an HTTP client there is nothing a run or its caller could do, so the process ends.
[[noreturn]] void abandon(const Error& cause) {
  std::string text = "Failed to create HTTP client: " + cause.message();
  for (const auto& inner : cause.cause_chain()) text += ": " + inner;
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(101);
}

// The steps between login and logout. A failure ends them at once; so does a stop request, at
// the first safe point after it.
boost::asio::awaitable<Result<std::vector<SubmittedJob>>> run_signed_in(synology::NasClient& nas,
                                                                        const Config& config,
                                                                        std::stop_token stop) {
  if (stop.stop_requested()) co_return std::unexpected(stopped_before_submission());
  auto info = co_await nas.get_info();
  if (!info) co_return std::unexpected(info.error().to_error());
  log::info(kTarget, "Connected to NAS: {}", info->hostname);

  if (stop.stop_requested()) co_return std::unexpected(stopped_before_submission());
  auto found = co_await synology::find_spreadsheet(nas, config.nas_file);
  if (!found) co_return std::unexpected(found.error());
  if (stop.stop_requested()) co_return std::unexpected(stopped_before_submission());
  auto bytes = co_await synology::export_spreadsheet(nas, found->file_id, found->name);
  if (!bytes) co_return std::unexpected(bytes.error().to_error());
  log::info(kTarget, "Exported {} bytes to memory", bytes->size());
  if (stop.stop_requested()) co_return std::unexpected(stopped_before_submission());

  auto tables = read_workbook_tables(*bytes);
  if (!tables) co_return std::unexpected(tables.error());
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

  co_return co_await prepare_and_submit_jobs(*tables, config, stop);
}

}  // namespace

boost::asio::awaitable<Result<std::vector<SubmittedJob>>> run_processing(const Config& config,
                                                                         std::stop_token stop) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto created = synology::NasClient::create(executor, config.nas_fqdn);
  if (!created) abandon(created.error());
  auto& nas = *created;

  if (auto login = co_await nas.login(config.nas_user, config.nas_pass); !login) {
    co_return std::unexpected(login.error().to_error());
  }
  log::info(kTarget, "Successfully authenticated with Synology NAS");

  auto submitted = co_await run_signed_in(nas, config, stop);
  // A failure leaves the session open, unless the run was asked to stop: a stop always ends the
  // session, whether the run reached its safe point or the step in flight failed first.
  if (!submitted && !stop.stop_requested()) co_return std::unexpected(submitted.error());

  if (auto logout = co_await nas.logout(); !logout) co_return std::unexpected(logout.error().to_error());
  log::info(kTarget, "Session terminated successfully");
  co_return submitted;
}

}  // namespace vestrel
