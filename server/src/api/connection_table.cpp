#include "api/connection_table.h"

#include <vector>

namespace wendrill {

std::uint64_t ConnectionTable::add(Close close) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{std::move(close), false, Clock::now()});
  return id;
}

void ConnectionTable::set_busy(std::uint64_t id, bool busy) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.busy = busy;
  if (!busy) it->second.idle_since = Clock::now();
}

void ConnectionTable::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

bool ConnectionTable::make_room(std::size_t limit) {
  std::vector<Close> to_close;
  bool made = true;
  {
    std::lock_guard lock(mutex_);
    while (entries_.size() > limit) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.busy) continue;
        if (oldest == entries_.end() || it->second.idle_since < oldest->second.idle_since) oldest = it;
      }
      if (oldest == entries_.end()) {
        made = false;
        break;
      }
      to_close.push_back(std::move(oldest->second.close));
      entries_.erase(oldest);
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
