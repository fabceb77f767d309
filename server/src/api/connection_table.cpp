/*
 * Records what each connection is doing and since when, and picks the ones to close when there are
 * too many. A connection enters through add, reports its progress under the id it got, and leaves
 * through remove or by being picked in open_websocket or make_room. One mutex guards the entries,
 * and the close callbacks run after it is released. A picked connection may go on reporting: calls
 * with an id no longer in the table change nothing.
 */
#include "api/connection_table.h"

#include <tuple>
#include <vector>

namespace wendrill {

std::uint64_t ConnectionTable::add(Close close) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  // Ids count up and are not given out again, so a late call with an old id cannot hit a newer
  // connection.
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{std::move(close), State::Arriving, now, std::nullopt, false, {}});
  return id;
}

void ConnectionTable::set(std::uint64_t id, State state) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // Reporting the same state again keeps `since`, so it does not make the connection look younger
  // to make_room.
  if (it == entries_.end() || it->second.state == state) return;
  it->second.state = state;
  it->second.since = now;
  // A change of state also ends a network wait and frees its place under the limit.
  it->second.network = false;
}

void ConnectionTable::writing(std::uint64_t id, bool pending) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (pending) {
    // Each call with `pending` restarts the time from which a stall is measured.
    it->second.write_since = now;
  } else {
    it->second.write_since.reset();
  }
}

void ConnectionTable::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

// The caller must hold `mutex_`. With `network` false the mark is ignored and the whole state is
// counted.
std::size_t ConnectionTable::count_locked(State state, bool network) const {
  std::size_t n = 0;
  for (const auto& [id, e] : entries_) n += e.state == state && (!network || e.network) ? 1 : 0;
  return n;
}

bool ConnectionTable::open_websocket(std::uint64_t id, std::size_t limit, WebSocketKind kind) {
  const Clock::time_point now = now_();
  Close to_close;
  {
    std::lock_guard lock(mutex_);
    auto self = entries_.find(id);
    if (self == entries_.end()) return false;
    // A limit of 0 means no limit.
    if (limit > 0 && count_locked(State::WebSocket, false) >= limit) {
      // The open ones per kind, the newcomer counted in its own.
      std::map<WebSocketKind, std::size_t> held;
      held[kind] = 1;
      for (const auto& [other, e] : entries_) {
        if (other != id && e.state == State::WebSocket) ++held[e.kind];
      }
      // The kind with the most streams gives way, and on a tie the newcomer's own. With 3 of kind
      // A and 1 of B open, a new B makes it 3 to 2, so the oldest A is closed.
      WebSocketKind gives_way = kind;
      std::size_t most = held[kind];
      for (const auto& [k, n] : held) {
        if (n > most) {
          most = n;
          gives_way = k;
        }
      }
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == id || it->second.state != State::WebSocket || it->second.kind != gives_way) continue;
        if (oldest == entries_.end() ||
            std::tie(it->second.since, it->first) < std::tie(oldest->second.since, oldest->first))
          oldest = it;
      }
      // Reached when the newcomer's own kind gives way but has no stream open: at a limit of 3
      // with three kinds holding one each, a fourth kind is refused.
      if (oldest == entries_.end()) return false;
      to_close = std::move(oldest->second.close);
      entries_.erase(oldest);
    }
    // Still present: the search above passes over `id`, and the lock was held throughout.
    self = entries_.find(id);
    self->second.state = State::WebSocket;
    self->second.since = now;
    self->second.network = false;
    self->second.kind = std::move(kind);
  }
  // Called without the lock, so that a close may call back into the table. It is empty when no
  // stream had to give way.
  if (to_close) to_close();
  return true;
}

bool ConnectionTable::begin_network_wait(std::uint64_t id, std::size_t limit) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  // Tested before anything changes, so a refused connection keeps its state and its time.
  if (count_locked(State::Handling, true) >= limit) return false;
  if (it->second.state != State::Handling) {
    it->second.state = State::Handling;
    it->second.since = now;
  }
  it->second.network = true;
  return true;
}

void ConnectionTable::end_network_wait(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.network = false;
}

std::size_t ConnectionTable::network_waits() const {
  std::lock_guard lock(mutex_);
  return count_locked(State::Handling, true);
}

// The lower rank is closed first, and none means the connection must be left alone. A busy one
// becomes closable when its write has been pending for `stalled_write_` or longer, and then ranks
// with the waiting ones.
std::optional<int> ConnectionTable::rank(const Entry& e, Clock::time_point now) const {
  const bool stalled = e.write_since && now - *e.write_since >= stalled_write_;
  switch (e.state) {
    case State::Arriving: return 0;
    case State::Waiting: return 1;
    case State::Handling:
    case State::WebSocket:
      if (stalled) return 1;
      return std::nullopt;
  }
  return std::nullopt;
}

// Does not test for a stall itself: make_room asks only after rank gave a value, which for these
// two states means the write has stalled.
ConnectionTable::Clock::time_point ConnectionTable::ranked_since(const Entry& e) {
  // A stalled write counts from its start; everything else from its state's.
  if ((e.state == State::Handling || e.state == State::WebSocket) && e.write_since) return *e.write_since;
  return e.since;
}

// False when the table is still over the limit because the rest are busy; those picked until then
// are closed all the same.
bool ConnectionTable::make_room(std::size_t limit, std::optional<std::uint64_t> newcomer) {
  const Clock::time_point now = now_();
  std::vector<Close> to_close;
  bool made = true;
  {
    std::lock_guard lock(mutex_);
    while (entries_.size() > limit) {
      auto first = entries_.end();
      // The smallest key goes first. `false` sorts before `true`, so the newcomer is picked only
      // when no other can be, even if its rank is lower.
      std::tuple<bool, int, Clock::time_point, std::uint64_t> first_key{};
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const auto r = rank(it->second, now);
        if (!r) continue;
        // Ties (one clock tick) go to the older id.
        std::tuple<bool, int, Clock::time_point, std::uint64_t> key{it->first == newcomer, *r, ranked_since(it->second),
                                                                    it->first};
        if (first == entries_.end() || key < first_key) {
          first = it;
          first_key = key;
        }
      }
      if (first == entries_.end()) {
        made = false;
        break;
      }
      // Moved out before the erase, which would destroy it, and run once the lock is gone.
      to_close.push_back(std::move(first->second.close));
      entries_.erase(first);
    }
  }
  for (auto& close : to_close) close();
  return made;
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace wendrill
