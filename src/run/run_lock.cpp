#include "run/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/logging.hpp"
#include "run/stopping.hpp"

namespace vestrel {

namespace {

constexpr std::string_view kTarget = "vestrel::processor";
// How often a waiting run tries the lock again, and so how soon it notices a stop. flock(2) has no
// wait that a stop could cut short, short of a thread blocked in it; trying again costs one call.
constexpr std::chrono::milliseconds kRetry{100};

Error system_error(std::string message) {
  return Error(std::move(message), Error(std::strerror(errno)));
}

}  // namespace

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

boost::asio::awaitable<Result<RunLock>> acquire_run_lock(std::string path, std::stop_token stop) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) co_return std::unexpected(system_error("Failed to open the lock file " + path));
  RunLock lock(fd);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (bool told = false;;) {
    if (stop.stop_requested()) co_return std::unexpected(stopped_before_submission());
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) co_return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) co_return std::unexpected(system_error("Failed to lock " + path));
    if (!told) {
      log::info(kTarget, "Waiting for the run in progress to finish");
      told = true;
    }
    timer.expires_after(kRetry);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace vestrel
