// File: coroutine_loop.hpp
// Test support: runs coroutines one at a time on an io_context of its own, on the test's thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vestrel::testing {

class Loop {
 public:
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` to its end and returns its result (rethrowing what it threw).
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

 private:
  boost::asio::io_context io_;
};

}  // namespace vestrel::testing
