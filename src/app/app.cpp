#include "app/app.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/cli.hpp"
#include "app/runs_table.hpp"
#include "app/service_notify.hpp"
#include "app/stop_signals.hpp"
#include "core/config.hpp"
#include "core/dotenv.hpp"
#include "core/logging.hpp"
#include "core/processors.hpp"
#include "core/thread_pool.hpp"
#include "core/threads.hpp"
#include "nexrender/job_list_summarizer.hpp"
#include "run/failure_hint.hpp"
#include "run/processing_run.hpp"
#include "run/run_record.hpp"
#include "run/stopping.hpp"
#include "vestrel/version.hpp"
#include "web/listen_address.hpp"
#include "web/listener_health.hpp"
#include "web/server.hpp"

// g++ 12 inlines Asio's coroutine frame allocator (aligned_alloc) and its matching sized delete,
// then mistakes the pair for a mismatch. The frame's new and delete are Asio's own and agree.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vestrel {

namespace {

namespace asio = boost::asio;

constexpr unsigned kMaxJobListReaders = 3;

// The open-files limit before and after raising the soft one to the hard one, and the errno of a
// refused raise (0 when none).
struct OpenFilesLimit {
  rlim_t before = 0;
  rlim_t after = 0;
  int error = 0;
};

// Every connection, render-server request and file the dashboard serves holds a descriptor, and
// service managers start processes with a soft limit (1024) far below the hard one. Raising it
// costs nothing; web mode sizes its caps on connections from what it becomes.
OpenFilesLimit raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {0, 0, errno};
  OpenFilesLimit result{limit.rlim_cur, limit.rlim_cur, 0};
  if (limit.rlim_cur == limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
  } else {
    result.after = limit.rlim_cur;
  }
  return result;
}

std::string shown_limit(rlim_t limit) {
  return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit);
}

void log_open_files_limit(const OpenFilesLimit& limit) {
  if (limit.error != 0 && limit.before == 0) {
    log::debug("vestrel", "Open files limit unknown: {}", std::strerror(limit.error));
  } else if (limit.error != 0) {
    log::debug("vestrel", "Open files limit: {} (raising it failed: {})", shown_limit(limit.before),
               std::strerror(limit.error));
  } else if (limit.before != limit.after) {
    log::debug("vestrel", "Open files limit: {} (raised from {})", shown_limit(limit.after),
               shown_limit(limit.before));
  } else {
    log::debug("vestrel", "Open files limit: {}", shown_limit(limit.after));
  }
}

// How the root task ended: the error that ends the program, if any, and the signal that stopped
// one-time mode's run before it completed (0 when none did).
struct Ending {
  Status status;
  int signal = 0;
};

// The exit status that goes with `ending` (exit_status's, without its report).
int status_of(const Ending& ending) {
  if (ending.status) return 0;
  return ending.signal == 0 ? 1 : status_after_signal(ending.signal);
}

// Every orderly stop of the process begins here, once, on the root task's executor: at the first
// SIGINT or SIGTERM. The modes watch `stop`: one-time mode's run ends at its next safe point, web
// mode shuts its server down in order.
void begin_shutdown(std::stop_source& stop) {
  notify_stopping();  // the service manager's "STOPPING=1", when one started us
  stop.request_stop();
}

// One-time mode's run, a dry one or not, with `record` as its observer.
asio::awaitable<Ending> one_time_run(const Cli& cli,
                                     const Config& config,
                                     RunRecord& record,
                                     std::stop_token stop,
                                     const StopSignals& signals) {
  SubmissionOptions options;
  options.stop = std::move(stop);
  options.observer = &record;
  if (cli.dry_run) {
    // One document per line on standard output, the log staying on standard error: the same
    // bytes vestrel-preview prints for the exported workbook.
    options.dry_run = [](std::string_view document) {
      std::fwrite(document.data(), 1, document.size(), stdout);
      std::fputc('\n', stdout);
    };
    auto planned = co_await run_processing_with(config, std::move(options));
    if (!planned) co_return Ending{std::unexpected(planned.error()), signals.received()};
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      co_return Ending{std::unexpected(Error("Failed to write the job documents to standard output"))};
    }
    log::info("vestrel", "Dry run: {} jobs would be submitted. Exiting.", planned->size());
    co_return Ending{};
  }
  auto submitted = co_await run_processing_with(config, std::move(options));
  if (!submitted) co_return Ending{std::unexpected(submitted.error()), signals.received()};
  log::info("vestrel", "Submitted {} jobs. Exiting.", submitted->size());
  co_return Ending{};
}

// The root task: the chosen mode, to its end.
asio::awaitable<Ending> run_mode(
    Cli cli, Config config, web::Workers workers, ThreadPool* job_list_readers, const DotenvLoad* dotenv) {
  std::stop_source stop;  // a handle: the copy below shares its state
  // The executor is named first: g++ 12 mishandles the lambda's copy when a co_await shares its
  // expression.
  const auto executor = co_await asio::this_coro::executor;
  const StopSignals signals(executor, [stop](int) mutable { begin_shutdown(stop); });
  if (cli.web) {
    log::info("vestrel", "Starting Vestrel web server v{}", kVersion);
    // The watchdog's timer runs on the root task's executor for as long as web mode serves, and
    // it is fed only while the listener takes connections.
    const auto listener = std::make_shared<web::ListenerHealth>();
    const ServiceWatchdog watchdog(
        executor, [listener](std::chrono::microseconds period) { return listener->accepting(period); });
    const auto ready = [](std::uint16_t) { notify_ready(); };
    // Named first: g++ 12 destroys a co_await's result twice inside braces.
    Status served = co_await web::serve_web(std::move(config), web::ServerLimits{}, ready, std::move(workers),
                                            stop.get_token(), job_list_readers, {}, listener);
    co_return Ending{std::move(served)};
  }
  log::info("vestrel", "Starting Vestrel processor v{} (one-time mode)", kVersion);
  RunRecord record(open_run_journal(config, "this run is not recorded"),
                   cli.dry_run ? journal::StartedHow::dry_run : journal::StartedHow::once);
  Ending ending = co_await one_time_run(cli, config, record, stop.get_token(), signals);
  record.finish(ending.status, status_of(ending), {.config = &config, .dotenv = dotenv});
  record.close();
  log::debug("vestrel::journal", "The run journal took {:.3f} ms of this run",
             std::chrono::duration<double, std::milli>(record.journal_time()).count());
  co_return ending;
}

// The report of the failure, then its hint on a line of its own when there is one.
int report(const Error& error, const HintContext& context = {}) {
  const auto text = failure_report(error, context).text();
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 1;
}

// A run that a signal kept from completing ends with that signal's status, so that whoever started
// it knows it was stopped; a failure met on the way is still reported.
int exit_status(const Ending& ending, const HintContext& context) {
  if (ending.status) return 0;
  if (ending.signal == 0) return report(ending.status.error(), context);
  if (!is_stop(ending.status.error())) report(ending.status.error(), context);
  return status_after_signal(ending.signal);
}

// Says which .env was read, or that none was found.
void log_dotenv(const DotenvLoad& dotenv) {
  if (dotenv.file) {
    log::info("vestrel", "Read settings from {}", dotenv.file->string());
  } else if (!dotenv.searched_from.empty()) {
    log::info("vestrel",
              "No .env file in {} or a folder above it; the settings come from the environment alone",
              dotenv.searched_from.string());
  } else {
    log::info("vestrel", "No .env file read; the settings come from the environment alone");
  }
}

// Warns of each key of the .env file that looks meant for Vestrel but is none of its settings.
void warn_of_unknown_settings(const DotenvLoad& dotenv) {
  if (!dotenv.file) return;
  for (const auto& key : dotenv.keys) {
    if (const auto known = misspelt_setting(key)) {
      log::warn("vestrel", "{} sets {}, which is no setting of Vestrel's; did you mean {}?",
                dotenv.file->string(), key, *known);
    }
  }
}

}  // namespace

int run_app(int argc, const char* const* argv) {
  // Every job-list request and connection holds buffers of 64 KiB and more for a moment, on
  // whichever thread serves it. glibc would keep such blocks in per-thread arenas, where they
  // fragment and the resident size creeps up for hours; mapped blocks go back to the system.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  const OpenFilesLimit open_files = raise_open_files_limit();

  // 1. The runtime: one thread per logical processor (the main thread included), each running an
  // io_context of its own. Web mode hands each connection to one of them for its whole life, so
  // a connection's work never crosses threads and needs no strand or lock (the way a server with
  // a process per core works); the root task runs on the main thread's context.
  const unsigned threads = usable_processors();
  // 1a. The one pool of other threads: readers of the long job lists that the dashboard asks
  // for, one fewer than the runtime's threads and at most three (more parts than that cost more
  // to hand out than they save). None where the process may use one processor only. It outlives
  // the runtime's contexts, whose work in flight may still hold its parts.
  const unsigned reader_threads = std::min(threads, kMaxJobListReaders + 1) - 1;
  std::optional<ThreadPool> readers;
  if (reader_threads > 0) readers.emplace(reader_threads);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  try {
    for (unsigned i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  // 2-4. The environment file, then the logger (so .env may set the filter), then the flags.
  const DotenvLoad dotenv = load_dotenv();
  log::init_logging();
  log_open_files_limit(open_files);
  auto parsed = parse_command_line(argc, argv);
  if (const auto* exit = std::get_if<command_line::Exit>(&parsed)) return command_line::finish(*exit);
  const Cli cli = std::get<Cli>(parsed);
  // A misspelt key may be why a setting below is missing, so its warning comes first.
  warn_of_unknown_settings(dotenv);
  // The run journal's listing needs its own settings alone.
  if (cli.runs) {
    Config journal_settings;
    if (auto read = load_journal_settings(journal_settings); !read) return report(read.error());
    return print_recent_runs(journal_settings, *cli.runs);
  }
  // 5. The configuration.
  auto config = load_config();
  if (!config) return report(config.error(), {.dotenv = &dotenv});
  // Checked in both modes, as WEB_PORT is, so that a bad setting shows before it is needed.
  if (auto bind = web::parse_bind_address(config->web_bind); !bind) return report(bind.error());
  log_dotenv(dotenv);
  // The run's settings for its failure's hint: run_mode takes its own copy.
  const Config settings = *config;

  asio::io_context& root = *contexts.front();
  web::Workers executors;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& context : contexts) {
    executors.push_back(context->get_executor());
    guards.push_back(asio::make_work_guard(*context));  // idle threads wait for work instead of returning
  }
  std::optional<Ending> outcome;
  asio::co_spawn(
      root, run_mode(cli, std::move(*config), std::move(executors), readers ? &*readers : nullptr, &dotenv),
      [&outcome, &root](const std::exception_ptr& error, Ending ending) {
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            ending = Ending{std::unexpected(Error(e.what()))};
          } catch (...) {
            ending = Ending{std::unexpected(Error("unknown error"))};
          }
        }
        outcome = std::move(ending);
        root.stop();
      });
  // The workers take no signal (start_thread), so that the main thread, which runs the root task
  // and its StopSignals, is the one that receives SIGINT and SIGTERM.
  std::vector<std::jthread> workers;
  for (unsigned i = 1; i < threads; ++i) {
    workers.push_back(
        start_thread("vestrel-worker", [&context = *contexts[i]](const std::stop_token&) { context.run(); }));
  }
  // The main thread runs the root task's context until the root task has ended.
  root.run();
  guards.clear();
  for (auto& context : contexts) context->stop();
  workers.clear();
  // Work that web mode's shutdown left in flight is destroyed with its context. The workers go
  // first: what they destroy may still post to the root context (the idle memory release).
  while (contexts.size() > 1) contexts.pop_back();
  if (!outcome) return report(Error("the runtime stopped before the program ended"));
  return exit_status(*outcome, {.config = &settings, .dotenv = &dotenv});
}

}  // namespace vestrel
