/*
 * Keeps a mutex-guarded table of connection entries, with counts by kind and by client address
 * beside it. admit() chooses a kind for a newcomer, uncounting an entry to make room when a cap is
 * reached, and returns a Seat whose destructor takes the entry out through leave(). An evicted
 * entry gives up its place in the counts at once but stays in the table until its own Seat is
 * destroyed. The idle and health flags are atomics, so connections update them without the lock.
 */
#include "web/connection_caps.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vestrel::web {

namespace {

using Clock = std::chrono::steady_clock;

// Steady clock, so setting the system time cannot reorder which entry has been idle longest.
std::int64_t now_ticks() {
  return Clock::now().time_since_epoch().count();
}

// An IPv4 client of a dual-stack listener shows as ::ffff:a.b.c.d; it is the same client as
// a.b.c.d on an IPv4 listener.
std::string address_key(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace

struct ConnectionCaps::Entry {
  std::uint64_t id = 0;
  std::string address;
  Kind kind = Kind::Served;
  std::function<void()> close;
  bool counted = true;  // under the table's lock: still holds its place in the counts
  // Written by the connection's own thread, read by whoever admits the next connection.
  std::atomic<bool> idle{true};
  std::atomic<std::int64_t> idle_since{0};
  std::atomic<bool> health{false};  // answering a health check
};

ConnectionCapSizes connection_caps_for(std::uint64_t open_files_limit, std::uint64_t in_use) {
  const std::uint64_t set_aside = in_use + kConnectionSpareFiles + kReservedConnections;
  // The comparison keeps the unsigned subtraction from wrapping. With a limit of 1024 and 20 in
  // use, 100 are set aside and 924 left, giving a total of 462 and 231 per address.
  const std::uint64_t left = open_files_limit > set_aside ? open_files_limit - set_aside : 0;
  ConnectionCapSizes sizes;
  sizes.total =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(left / 2, kMinConnections, kMaxConnections));
  sizes.per_address = std::max<std::size_t>(sizes.total / 2, 1);
  sizes.reserve = kReservedConnections;
  return sizes;
}

std::uint64_t open_files_limit() {
  rlimit limit{};
  // UINT64_MAX makes connection_caps_for() clamp the total to kMaxConnections.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return limit.rlim_cur;
}

std::uint64_t open_files_in_use() {
  std::error_code ec;
  std::uint64_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++count;
  }
  if (ec || count == 0) return kConnectionSpareFiles;
  return count;
}

ConnectionCaps::Seat::~Seat() {
  // A moved-from Seat has a null owner_, so the entry leaves only once.
  if (owner_ != nullptr) owner_->leave(entry_);
}

ConnectionCaps::Kind ConnectionCaps::Seat::kind() const {
  return entry_->kind;
}

void ConnectionCaps::Seat::serving_health_check() {
  entry_->health.store(true, std::memory_order_release);
}

void ConnectionCaps::Seat::set_idle(bool idle) {
  // The time is stored before the release store of the flag, so a reader that sees idle as true
  // also sees when that began.
  if (idle) entry_->idle_since.store(now_ticks(), std::memory_order_relaxed);
  entry_->idle.store(idle, std::memory_order_release);
}

std::shared_ptr<ConnectionCaps::Entry> ConnectionCaps::longest_idle(Kind kind,
                                                                    const std::string* address,
                                                                    bool busy_too) const {
  std::shared_ptr<Entry> found;
  std::int64_t since = 0;
  for (const auto& [id, entry] : entries_) {
    // An uncounted entry has already been told to close, so it cannot be chosen as victim twice.
    if (!entry->counted || entry->kind != kind) continue;
    if (busy_too ? entry->health.load(std::memory_order_acquire)
                 : !entry->idle.load(std::memory_order_acquire))
      continue;
    if (address != nullptr && entry->address != *address) continue;
    const std::int64_t at = entry->idle_since.load(std::memory_order_relaxed);
    if (!found || at < since) {
      found = entry;
      since = at;
    }
  }
  return found;
}

void ConnectionCaps::uncount(Entry& entry) {
  // An evicted entry comes here twice, first from admit() and later from leave(). The flag keeps
  // the unsigned counts from being lowered a second time.
  if (!entry.counted) return;
  entry.counted = false;
  if (entry.kind == Kind::Reserve) {
    --counts_.reserve;
    return;
  }
  --counts_.served;
  if (const auto it = counts_.per_address.find(entry.address); it != counts_.per_address.end()) {
    if (--it->second == 0) counts_.per_address.erase(it);
  }
}

std::optional<ConnectionCaps::Seat> ConnectionCaps::admit(const boost::asio::ip::address& address,
                                                          std::function<void()> close,
                                                          Waiting waiting) {
  const bool health_check = waiting == Waiting::HealthCheck;
  std::function<void()> evict;  // called outside the lock
  std::optional<Seat> seat;
  {
    std::lock_guard lock(mutex_);
    const std::string key = address_key(address);
    const auto from_address = [&] {
      const auto it = counts_.per_address.find(key);
      return it == counts_.per_address.end() ? std::size_t{0} : it->second;
    };
    // Uncounting the victim frees its place immediately, without waiting for its connection to
    // close. The counts may therefore be below the number of entries in the table for a while.
    const auto make_room = [&](Kind kind, const std::string* among, bool busy_too = false) {
      const auto victim = longest_idle(kind, among, busy_too);
      if (!victim) return false;
      uncount(*victim);
      evict = std::move(victim->close);
      return true;
    };
    std::optional<Kind> kind;
    const bool address_full = from_address() >= sizes_.per_address;
    // When the address is at its cap, the victim must come from that address, which lowers both
    // counts; when only the total is full, any idle served entry will do. The conditions
    // short-circuit, so at most one victim is taken per call.
    if ((counts_.served < sizes_.total && !address_full) ||
        make_room(Kind::Served, address_full ? &key : nullptr)) {
      kind = Kind::Served;
    } else if (counts_.reserve < sizes_.reserve || make_room(Kind::Reserve, nullptr) ||
               (health_check && make_room(Kind::Reserve, nullptr, true))) {
      kind = Kind::Reserve;
    }
    if (kind) {
      auto entry = std::make_shared<Entry>();
      entry->id = next_id_++;
      entry->address = key;
      entry->kind = *kind;
      entry->close = std::move(close);
      entry->idle_since.store(now_ticks(), std::memory_order_relaxed);
      entry->idle.store(waiting == Waiting::Nothing, std::memory_order_relaxed);
      entry->health.store(health_check, std::memory_order_relaxed);
      if (*kind == Kind::Reserve) {
        ++counts_.reserve;
      } else {
        ++counts_.served;
        ++counts_.per_address[key];
      }
      entries_.emplace(entry->id, entry);
      // The temporary Seat is moved from before it is destroyed, so its destructor does not call
      // leave(), which would lock mutex_ again on this thread.
      seat.emplace(Seat(shared_from_this(), std::move(entry)));
    }
  }
  if (evict) evict();
  return seat;
}

void ConnectionCaps::leave(const std::shared_ptr<Entry>& entry) {
  // Declared before the lock_guard because locals are destroyed in reverse order.
  std::function<void()> dropped;  // destroyed outside the lock: it may own what it posts to
  std::lock_guard lock(mutex_);
  uncount(*entry);
  dropped = std::move(entry->close);
  entries_.erase(entry->id);
}

}  // namespace vestrel::web
