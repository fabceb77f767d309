#pragma once
// The open connections of one HTTP server, so that a bounded number stays open. When a
// new one arrives at the limit, a connection that holds its place while giving nothing
// is closed first, so that a local process opening many connections cannot shut out
// the real clients:
//   1. a request still arriving (a new connection's first one counts from the opening,
//      a later one from its first byte), the one that has waited longest first;
//   2. a connection between requests or ending after its last answer, and one whose
//      client has taken nothing of what is written to it (an answer or a WebSocket
//      frame) for the stall time; the longest idle first;
//   3. never: a request being handled and an open WebSocket whose client takes its
//      frames.
// The new connection itself goes last: only when all others are of the third kind.
// Those are bounded apart from the whole: open WebSockets to a share of their own, and
// requests waiting on another server to a share of theirs, beyond which they are
// refused; so plain requests always find room. A new WebSocket beyond its share replaces
// the one open longest among clients of its own kind (WebSocketKind), so a local process
// opening many never closes a download window's, nor one of another Origin; a kind that
// holds more of the share than the newcomer's gives way to it instead, so a client that
// left a flood behind still gets in.
// Thread contract: every member may be called from any thread. The table never touches
// a socket itself: it calls the connection's close function, which must hand the work to
// the connection's own strand; it is called without the table's lock held.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace wendrill {

// Who opened a WebSocket: one of the program's own windows (known by the token only its
// processes have), else a client told apart by its Origin (none for a local program),
// which any local process can send.
struct WebSocketKind {
  bool own_window = false;
  std::optional<std::string> origin;

  bool operator==(const WebSocketKind&) const = default;
  bool operator<(const WebSocketKind& o) const {
    return std::tie(own_window, origin) < std::tie(o.own_window, o.origin);
  }
};

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Close = std::function<void()>;
  using Now = std::function<Clock::time_point()>;

  enum class State : std::uint8_t {
    Arriving,   // new, or a request's head or body is on its way
    Waiting,    // between requests, or ending after the last answer
    Handling,   // the whole request is in, its answer is being made or written
    WebSocket,  // switched; frames are sent
  };

  // How long a write may wait for its client before the connection counts as idle.
  static constexpr Clock::duration kStalledWrite = std::chrono::seconds(10);

  explicit ConnectionTable(Clock::duration stalled_write = kStalledWrite, Now now = Clock::now)
      : stalled_write_(stalled_write), now_(std::move(now)) {}

  // Registers a connection, Arriving from now; its id.
  std::uint64_t add(Close close);
  // The connection is in `state` from now on; one it is in already keeps its start.
  void set(std::uint64_t id, State state);
  // A write to the client began (true) or ended (false).
  void writing(std::uint64_t id, bool pending);
  // The connection ended; an id no longer registered is ignored.
  void remove(std::uint64_t id);

  // The connection is an open WebSocket of clients of `kind` from now on. When `limit`
  // others are open already, one makes way (closed through its close function and
  // forgotten): the one open longest of the kind that holds the most, the newcomer
  // counted in its own and winning ties. False, with nothing changed, when that is the
  // newcomer's own kind and it has no other open: the newcomer is refused.
  bool open_websocket(std::uint64_t id, std::size_t limit, WebSocketKind kind = {});
  // The connection's request is handled and waits on another server from now on; false,
  // with nothing changed, when `limit` requests wait so already.
  bool begin_network_wait(std::uint64_t id, std::size_t limit);
  void end_network_wait(std::uint64_t id);
  std::size_t network_waits() const;

  // While more than `limit` connections are registered, closes the first one in the
  // order above and forgets it; `newcomer` only when no other can go. False when none
  // could be closed.
  bool make_room(std::size_t limit, std::optional<std::uint64_t> newcomer = std::nullopt);
  std::size_t size() const;

 private:
  struct Entry {
    Close close;
    State state = State::Arriving;
    Clock::time_point since;                       // of the state
    std::optional<Clock::time_point> write_since;  // a write pending from then
    bool network = false;                          // Handling, and waiting on another server
    WebSocketKind kind;                            // of an open WebSocket's client
  };
  // How many are in `state` (and wait on another server, with `network`); under the lock.
  std::size_t count_locked(State state, bool network) const;
  // 0 closes first; none: never closed to make room.
  std::optional<int> rank(const Entry& e, Clock::time_point now) const;
  static Clock::time_point ranked_since(const Entry& e);

  const Clock::duration stalled_write_;
  const Now now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_ GUARDED_BY(mutex_);
  std::uint64_t next_id_ GUARDED_BY(mutex_) = 1;
};

}  // namespace wendrill
