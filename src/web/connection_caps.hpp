// File: connection_caps.hpp
// Web mode's caps on open connections: in total and per client address, sized from the
// process's open-files limit, with a few seats kept for the health check.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vestrel::web {

// How many connections may be open at once.
struct ConnectionCapSizes {
  std::size_t total = 0;        // served as usual, from every client together
  std::size_t per_address = 0;  // of those, from one client address
  // Past a cap with nothing idle to close: connections that may still ask for /healthz (and get
  // 503 for anything else). The health prober usually shares its address with everything else on
  // the host, so no cap may lock it out.
  std::size_t reserve = 0;
};

// The caps for a process that may hold `open_files_limit` descriptors and holds `in_use` now.
// A connection may hold two (its socket, and a request of its own to the render server or a font
// file open), so the total is half of what is left once kConnectionSpareFiles (the listener, the
// render server's and NAS's other sockets, the journal, logs) and the reserve are set aside,
// within [kMinConnections, kMaxConnections]. One client address may hold half the total.
inline constexpr std::size_t kConnectionSpareFiles = 64;
inline constexpr std::size_t kReservedConnections = 16;
inline constexpr std::size_t kMinConnections = 16;
inline constexpr std::size_t kMaxConnections = 4096;
ConnectionCapSizes connection_caps_for(std::uint64_t open_files_limit, std::uint64_t in_use);

// The soft open-files limit (RLIMIT_NOFILE) and the descriptors open now (from /proc/self/fd;
// kConnectionSpareFiles when that cannot be read).
std::uint64_t open_files_limit();
std::uint64_t open_files_in_use();

// Thread-safe: connections on every worker take and leave their seats and say when they are idle;
// the lock is held only to look at or change the table, never while a connection is closed.
class ConnectionCaps : public std::enable_shared_from_this<ConnectionCaps> {
  struct Entry;

 public:
  enum class Kind { Served, Reserve };

  // One connection's place in the table, for as long as the connection lives.
  class Seat {
   public:
    Seat(Seat&&) noexcept = default;
    Seat& operator=(Seat&&) = delete;
    Seat(const Seat&) = delete;
    ~Seat();

    Kind kind() const;
    // Waiting for a request (idle), or working on one. The longest idle is closed first when a
    // cap is reached.
    void set_idle(bool idle);
    // The connection is answering a health check: no other connection takes its reserve seat.
    void serving_health_check();

   private:
    friend class ConnectionCaps;
    Seat(std::shared_ptr<ConnectionCaps> owner, std::shared_ptr<Entry> entry)
        : owner_(std::move(owner)), entry_(std::move(entry)) {}
    std::shared_ptr<ConnectionCaps> owner_;
    std::shared_ptr<Entry> entry_;
  };

  explicit ConnectionCaps(ConnectionCapSizes sizes) : sizes_(sizes) {}
  ConnectionCaps(const ConnectionCaps&) = delete;
  ConnectionCaps& operator=(const ConnectionCaps&) = delete;

  // A seat for a connection from `address`: served when both caps have room, or once the longest
  // idle connection (of that address when its cap is the one reached) has been told to close;
  // otherwise a reserve seat, making room the same way among the reserve, or for a connection
  // whose first bytes are a health check by closing the longest held reserve
  // seat that is not answering one; nullopt when none can be had (the caller closes the socket). `close` is
  // called at most once, without the lock, when the connection is to close: it must only hand itself to the
  // connection's own executor (post), where the connection closes if it is still idle. `waiting`: what the
  // connection has sent already, which makes it busy from the start. Made by std::make_shared only: each seat
  // keeps it alive.
  enum class Waiting { Nothing, Request, HealthCheck };
  std::optional<Seat> admit(const boost::asio::ip::address& address,
                            std::function<void()> close,
                            Waiting waiting = Waiting::Nothing);

  const ConnectionCapSizes& sizes() const { return sizes_; }

 private:
  struct Counts {
    std::size_t served = 0;
    std::map<std::string, std::size_t> per_address;  // served connections only
    std::size_t reserve = 0;
  };

  // The entry idle the longest among the counted ones of `kind` (and of `address` when given).
  // With `busy_too`, a reserve seat being answered counts too, unless it answers a health check.
  std::shared_ptr<Entry> longest_idle(Kind kind, const std::string* address, bool busy_too = false) const;
  void uncount(Entry& entry);
  void leave(const std::shared_ptr<Entry>& entry);

  const ConnectionCapSizes sizes_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;
  Counts counts_;
  std::uint64_t next_id_ = 0;
};

}  // namespace vestrel::web
