// Submission benchmark: N job documents posted to the real render server through submit_job
// with one client, against node posting the same bodies over one kept-alive connection (the
// floor), each side on a fresh server of its own, in alternating rounds; the best round counts.
// Also counts the TCP connections the program opened, from both ends.
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "nexrender/job_document.hpp"
#include "process.hpp"
#include "render_server/client.hpp"

namespace {

using namespace vestrel;
using Clock = std::chrono::steady_clock;

// The real render server through the launcher, stopped with SIGTERM so that it removes its
// database folder.
class Server {
 public:
  // Returns only once the launcher has reported its port, so url() can be used right away. A port
  // of 0 means that none came, and the error then carries what the process wrote to stderr.
  Server() {
    testing::ProcessOptions options;
    options.argv = {"node", (testing::peers_dir() / "nexrender_server.js").string(), "--quiet"};
    process_ = std::make_unique<testing::Process>(std::move(options));
    port_ = process_->wait_for_port();
    if (port_ == 0) throw std::runtime_error("render server did not start: " + process_->err());
  }
  ~Server() {
    process_->signal(SIGTERM);
    // Gives the server up to ten seconds to shut down, so that it does not normally run on into
    // the next round's timing.
    process_->wait(std::chrono::seconds(10));
  }
  // The path has to bring its own leading slash.
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  std::unique_ptr<testing::Process> process_;
  int port_ = 0;
};

// Runs one coroutine to its end on the calling thread. An io_context that has run out of work
// stays stopped, so without restart() the second call would return from run() at once and
// future.get() would wait forever. get() also passes on an exception thrown in the task.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// Documents as a schedule makes them: two-team jobs with every asset, three variants per event.
std::vector<std::string> make_jobs(int count) {
  Config config;
  config.output_folder = "D:\\renders\\out";
  config.template_double_src = "file://nas/media/templates/double.aep";
  config.template_single_src = "file://nas/media/templates/single.aep";
  config.template_composition = "main";
  config.template_output_module = "h264";
  config.template_output_ext = "mp4";
  const nexrender::JobDocumentWriter writer(config);
  std::vector<std::string> jobs;
  jobs.reserve(static_cast<std::size_t>(count));
  // Each i gives a document with teams, logos and output name of its own. For i = 61 the time is
  // 11:01 (10 + 61 % 12 and 61 % 60), the first team is number 61 and the second number 62.
  for (int i = 0; i < count; ++i) {
    // The JobSpec views these for as long as its document is written.
    const std::string hours = fmt::format("{:02}", 10 + i % 12);
    const std::string minutes = fmt::format("{:02}", i % 60);
    const std::string time = hours + ":" + minutes;
    const std::string team_a = fmt::format("Команда {}", i);
    const std::string team_b = fmt::format("Соперник {}", i + 1);
    const std::string team_a_logo = fmt::format("file://nas/media/logos/team-{}.png", i);
    const std::string team_b_logo = fmt::format("file://nas/media/logos/team-{}.png", i + 1);
    const std::string output_name =
        fmt::format("20260305_Hokkey_Kubok_Komanda-{}_Sopernik-{}_Sport-1", i, i + 1);
    nexrender::JobSpec spec;
    spec.time_raw = time;
    spec.hours = hours;
    spec.minutes = minutes;
    spec.channel = "Спорт 1";
    spec.sport = "Хоккей";
    spec.league = "Кубок Содружества";
    spec.team_a = team_a;
    spec.team_b = team_b;
    // The three date texts take turns by i % 3. They are literals and so outlive the spec, unlike
    // the strings formatted above.
    spec.date_text = i % 3 == 0 ? "5 марта" : (i % 3 == 1 ? "сегодня" : "завтра");
    spec.sport_pack_url = "file://nas/media/packs/hockey.mov";
    spec.team_a_logo_url = team_a_logo;
    spec.team_b_logo_url = team_b_logo;
    spec.channel_logo_url = "file://nas/media/channels/sport-1.png";
    spec.output_name = output_name;
    spec.time_text = time;
    spec.team_a_logo_size = "250";
    spec.team_b_logo_size = "250";
    // The finished text is stored as a string of its own before the strings that the spec views go
    // out of scope.
    jobs.push_back(writer.text(nexrender::RenderJob(spec)));
  }
  return jobs;
}

// One side's result for one round: the time for all documents, and the connections as counted at
// either end.
struct Round {
  double ms = 0;
  std::size_t client_connections = 0;
  long server_connections = 0;
};

// Puts "node" in front of the arguments, waits for the process to end and returns its status and
// output.
testing::RunResult run_node(std::vector<std::string> argv) {
  testing::ProcessOptions options;
  options.argv = {"node"};
  options.argv.insert(options.argv.end(), argv.begin(), argv.end());
  return testing::run(std::move(options));
}

// How many connections the server accepted, not counting the one that asks.
long server_connections(const std::string& url) {
  // With -e there is no script path, so the URL is process.argv[1]. The query runs in a process of
  // its own and therefore reaches the server over a connection of its own.
  const auto result = run_node({"-e", R"(
      require('http').get(process.argv[1], res => { let b = ''; res.on('data', d => b += d);
        res.on('end', () => process.stdout.write(String(JSON.parse(b).connections))); });)",
                                url});
  if (result.status != 0)
    throw std::runtime_error("cannot read the server's connection count: " + result.err);
  // Takes off the query's own connection: a server that counts 2 has accepted 1 from the side
  // measured.
  return std::atol(result.out.c_str()) - 1;
}

Round vestrel_round(const std::vector<std::string>& jobs) {
  // Declared first and so destroyed last: the client and then its io_context are gone before the
  // server is told to stop. The client uses the context's executor, so those two must keep their
  // order as well.
  Server server;
  const RenderServer render_server{server.url("/api/v1/jobs"), std::nullopt, std::nullopt};
  boost::asio::io_context io;
  auto client = make_render_client(io.get_executor(), render_server);
  // The clock starts once the server is up and the client is made, so neither is part of the time.
  const auto start = Clock::now();
  for (const auto& job : jobs) {
    // Returns only when the outcome is there, so the documents go out strictly one after the
    // other.
    auto outcome = run(io, submit_job(client, render_server, job));
    if (!outcome) throw std::runtime_error("submission failed: " + outcome.error().message());
    // An outcome can be free of error and still not be an acceptance. Only an acceptance with a
    // uid counts; anything else ends the benchmark, so a time stands for jobs the server really
    // took.
    const auto* accepted = std::get_if<Accepted>(&*outcome);
    if (accepted == nullptr || !accepted->uid) throw std::runtime_error("submission not accepted with a uid");
  }
  Round round;
  // Read before the connection count is fetched, since that starts a node process.
  round.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  round.client_connections = client.connections_opened();
  round.server_connections = server_connections(server.url("/__launcher/connections"));
  return round;
}

// The time is the one the floor client prints, not how long its process lived. It gets the
// documents as a file, while the other side has them in memory.
Round floor_round(const std::string& bodies_file) {
  Server server;
  const auto result = run_node({(testing::source_dir() / "bench/submission/floor_client.js").string(),
                                server.url("/api/v1/jobs"), bodies_file});
  double ms = 0;
  std::size_t connections = 0;
  // sscanf returns 2 only when both numbers were read, so output of another form counts as a
  // failure even if the status is 0.
  if (result.status != 0 ||
      std::sscanf(result.out.c_str(), "ELAPSED_MS %lf CONNECTIONS %zu", &ms, &connections) != 2) {
    throw std::runtime_error("floor client failed: " + result.err);
  }
  return {ms, connections, server_connections(server.url("/__launcher/connections"))};
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is looked at.
  const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
  const int count = smoke ? 10 : 1000;
  const int rounds = smoke ? 1 : 5;
  try {
    const auto jobs = make_jobs(count);
    testing::TempDir dir("vestrel-bench-submission");
    std::string bodies;
    // One document a line, so a document must not contain a raw line break.
    for (const auto& job : jobs) bodies += job + "\n";
    const auto bodies_file = dir.write("bodies.jsonl", bodies).string();

    std::vector<Round> ours, floor;
    for (int r = 0; r < rounds; ++r) {
      // Alternate which side goes first, so that neither always meets a warmer machine.
      if (r % 2 == 0) {
        // Rounds 0, 2 and 4 start with this side and rounds 1 and 3 with the floor.
        ours.push_back(vestrel_round(jobs));
        floor.push_back(floor_round(bodies_file));
      } else {
        floor.push_back(floor_round(bodies_file));
        ours.push_back(vestrel_round(jobs));
      }
    }
    for (int r = 0; r < rounds; ++r) {
      std::cerr << fmt::format("round {}: vestrel {:.1f} ms, floor {:.1f} ms\n", r + 1, ours[r].ms,
                               floor[r].ms);
    }
    // Returns a whole round, so the floor's connection count comes from the same round as its
    // time. The list must not be empty, which holds because there is at least one round.
    const auto fastest = [](const std::vector<Round>& v) {
      return *std::min_element(v.begin(), v.end(),
                               [](const Round& a, const Round& b) { return a.ms < b.ms; });
    };
    const Round best = fastest(ours);
    const Round best_floor = fastest(floor);
    // The highest count over all rounds, not that of the fastest: a second connection in a slower
    // round must show too.
    std::size_t most_connections = 0;
    long most_server_connections = 0;
    for (const auto& r : ours) {
      most_connections = std::max(most_connections, r.client_connections);
      most_server_connections = std::max(most_server_connections, r.server_connections);
    }
    std::cout << fmt::format(
        "submission: {} jobs to the real server, best of {} (ms)\t{:.1f}\t{:.1f}\t{:.3f}\t<= 1.05\n", count,
        rounds, best.ms, best_floor.ms, best.ms / best_floor.ms);
    std::cout << fmt::format(
        "submission: TCP connections opened (client count)\t{}\t{}\t{:.2f}\t== 1\n", most_connections,
        best_floor.client_connections,
        static_cast<double>(most_connections) / static_cast<double>(best_floor.client_connections));
    std::cout << fmt::format(
        "submission: TCP connections accepted (server count)\t{}\t{}\t{:.2f}\t== 1\n",
        most_server_connections, best_floor.server_connections,
        static_cast<double>(most_server_connections) / static_cast<double>(best_floor.server_connections));
    // Only the connection counts decide the exit status here; the goal for the time is printed and
    // not checked.
    if (most_connections != 1 || most_server_connections != 1) {
      std::cerr << "bench_submission: the program opened more than one connection\n";
      return 1;
    }
  } catch (const std::exception& e) {
    // Catching the exception makes sure that the stack is unwound, so a server still running is
    // stopped by its destructor before the message is printed.
    std::cerr << "bench_submission: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
