#include "main/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <future>
#include <thread>
#include <variant>

#include "main/cli.hpp"
#include "main/config.hpp"
#include "main/dotenv.hpp"
#include "main/logging.hpp"
#include "processor/processing_run.hpp"
#include "web/server.hpp"

namespace vestrel {

namespace {

namespace asio = boost::asio;

// The root task: the chosen mode, to its end. Returns the error that ends the program, if any.
asio::awaitable<Status> run_mode(Cli cli, Config config) {
  if (cli.web) {
    log::info("vestrel", "Starting Vestrel web server v{}", kVersion);
    co_return co_await web::start_web_server(std::move(config));
  }
  log::info("vestrel", "Starting Vestrel processor v{} (one-time mode)", kVersion);
  auto submitted = co_await run_processing(config);
  if (!submitted) co_return std::unexpected(submitted.error());
  log::info("vestrel", "Submitted {} jobs. Exiting.", submitted->size());
  co_return Status{};
}

int report(const Error& error) {
  const auto text = format_error_report(error);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 1;
}

}  // namespace

int run_app(int argc, const char* const* argv) {
  // 1. The runtime: one io_context, one thread per logical processor (the main thread included).
  std::unique_ptr<asio::io_context> context;
  try {
    context = std::make_unique<asio::io_context>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  // 2-4. The environment file, then the logger (so .env may set the filter), then the flags.
  load_dotenv();
  log::init_logging();
  auto parsed = parse_command_line(argc, argv);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
    return exit->status;
  }
  const Cli cli = std::get<Cli>(parsed);
  // 5. The configuration.
  auto config = load_config();
  if (!config) return report(config.error());

  auto guard = asio::make_work_guard(*context);  // workers wait for work instead of returning
  auto done = asio::co_spawn(*context, run_mode(cli, std::move(*config)), asio::use_future);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&context] { context->run(); });
  // The main thread drives the runtime too, until the root task has ended.
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    context->run_one_for(std::chrono::milliseconds(100));
  }
  Status outcome;
  try {
    outcome = done.get();
  } catch (const std::exception& e) {
    outcome = std::unexpected(Error(e.what()));
  }
  guard.reset();
  context->stop();
  workers.clear();
  return outcome ? 0 : report(outcome.error());
}

}  // namespace vestrel
