/*
 * Keeps the highest revision noted for each job id.
 */
#include "app/saved_revisions.h"

#include <algorithm>

namespace wendrill {

void SavedRevisions::note(const wendrill_core::Uuid& id, std::uint64_t revision) {
  std::lock_guard lock(mutex_);
  auto& saved = saved_[id];
  // A new id starts at 0, and a late note cannot move the value back: 7 followed by 5 leaves 7.
  saved = std::max(saved, revision);
}

void SavedRevisions::forget(const wendrill_core::Uuid& id) {
  std::lock_guard lock(mutex_);
  saved_.erase(id);
}

void SavedRevisions::forget_all() {
  std::lock_guard lock(mutex_);
  saved_.clear();
}

std::uint64_t SavedRevisions::of(const wendrill_core::Uuid& id) const {
  std::lock_guard lock(mutex_);
  auto it = saved_.find(id);
  return it == saved_.end() ? 0 : it->second;
}

}  // namespace wendrill
