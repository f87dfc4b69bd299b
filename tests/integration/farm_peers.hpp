// File: farm_peers.hpp
// A render farm of real peers for the integration tests: workers of
// tests/peers/nexrender_worker.js (the real nexrender worker, rendering through the stand-in
// aerender) and the render server's job records as they are read with the farm's secret.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "coroutine_loop.hpp"
#include "http/client.hpp"
#include "process.hpp"

namespace vestrel::testing {

inline constexpr std::string_view kFarmSecret = "farm-secret";

// A worker of tests/peers/nexrender_worker.js, ready once it has printed READY; stopped with
// SIGTERM so that it ends its aerender and removes its work folder. `env` is set on top of the
// graphics share (the stand-in's faults, VESTREL_STANDIN_*, go there).
class FarmWorker {
 public:
  FarmWorker(const std::string& host,
             const std::string& name,
             const std::filesystem::path& share,
             const std::map<std::string, std::optional<std::string>>& env = {}) {
    ProcessOptions options;
    options.argv = {"node",      (peers_dir() / "nexrender_worker.js").string(),
                    "--host",    host,
                    "--secret",  std::string(kFarmSecret),
                    "--name",    name,
                    "--polling", "100",
                    "--clip",    "64x36:1"};
    options.env = {{"GRAPHICS_SHARE", share.string()}, {"NEXRENDER_SECRET", std::nullopt}};
    for (const auto& [key, value] : env) options.env[key] = value;
    process_ = std::make_unique<Process>(std::move(options));
    if (!process_->wait_for_line([](std::string_view line) { return line == "READY"; }, 30s)) {
      throw std::runtime_error(name + " did not start: " + process_->err());
    }
  }
  ~FarmWorker() {
    process_->signal(SIGTERM);
    process_->wait(10s);
  }
  FarmWorker(const FarmWorker&) = delete;
  FarmWorker& operator=(const FarmWorker&) = delete;

  pid_t pid() const { return process_->pid(); }
  // As a render machine that loses its power: the worker ends without a word to the server.
  void kill() {
    process_->signal(SIGKILL);
    process_->wait(10s);
  }

  // The end of the worker's log, for a failure message.
  std::string log_tail() const {
    const auto err = process_->err();
    return err.size() > 4000 ? err.substr(err.size() - 4000) : err;
  }

 private:
  std::unique_ptr<Process> process_;
};

// The render server's job records, read with the secret.
inline boost::json::array farm_jobs(const std::string& jobs_url) {
  Loop loop;
  http::Client client(loop.executor());
  auto answer =
      loop.run(client.send({"GET", jobs_url, {{"nexrender-secret", std::string(kFarmSecret)}}, {}}));
  if (!answer || answer->status != 200) throw std::runtime_error("cannot list the render server's jobs");
  return boost::json::parse(answer->body).as_array();
}

inline bool has_ended(const boost::json::value& job) {
  const auto& state = job.at("state").as_string();
  return state == "finished" || state == "error";
}

}  // namespace vestrel::testing
