// File: threads.hpp
// The one way the program starts a thread, so that every thread it runs has the same signal
// policy: SIGINT and SIGTERM, and every other signal that comes from outside, reach the main
// thread, which waits for them in its asio::signal_set. A thread that left one unblocked could
// take it instead, and with its default action end the process without the orderly stop.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>

namespace vestrel {

// A thread named `name` (what ps and a debugger show, cut to 15 bytes) that runs `run`, with
// every asynchronous signal blocked for all its life; the signals the processor raises for a
// fault of its own (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) stay unblocked. `run` gets
// the thread's stop token. Throws std::system_error when no thread can be had, as std::jthread
// does. The calling thread's own signal mask is left as it was.
std::jthread start_thread(std::string_view name, std::function<void(std::stop_token)> run);

}  // namespace vestrel
