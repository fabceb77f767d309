#pragma once
// The open connections of one HTTP server, so that a bounded number stays open: when a
// new one arrives at the limit, the connection idle the longest is closed to make room.
// Idle means waiting for the next request, or streaming WebSocket frames (counted from
// the switch); a connection whose request is being handled is never chosen.
// Thread contract: every member may be called from any thread. The table never touches
// a socket itself: it calls the connection's close function, which must hand the work to
// the connection's own strand; it is called without the table's lock held.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace wendrill {

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Close = std::function<void()>;

  // Registers a connection, idle from now; its id.
  std::uint64_t add(Close close);
  // A request began (busy) or its answer was written (idle from now).
  void set_busy(std::uint64_t id, bool busy);
  // The connection ended; an id no longer registered is ignored.
  void remove(std::uint64_t id);

  // While more than `limit` connections are registered, closes the longest-idle one and
  // forgets it. False when no connection could be closed (all are busy).
  bool make_room(std::size_t limit);
  std::size_t size() const;

 private:
  struct Entry {
    Close close;
    bool busy = false;
    Clock::time_point idle_since;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_ GUARDED_BY(mutex_);
  std::uint64_t next_id_ GUARDED_BY(mutex_) = 1;
};

}  // namespace wendrill
