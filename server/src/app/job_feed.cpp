/*
 * Drains the queued change events into a set of ids, then copies each named job's current record,
 * so several events for one job give one copy. The membership count reveals jobs added or removed
 * without an event. given_ must follow what was handed out, because removals are worked out from
 * it.
 */
#include "app/job_feed.h"

#include <mutex>
#include <optional>

namespace wendrill {
namespace wc = wendrill_core;

JobFeed::JobFeed(wc::Engine engine) : engine_(std::move(engine)), events_(wc::subscribe(engine_)) {}

JobChanges JobFeed::take_everything() {
  JobChanges out;
  out.everything = true;
  // Read before the listing: a change made meanwhile shows as a new count next time.
  membership_ = engine_.jobs().membership();
  out.jobs = wc::list_jobs(engine_);
  given_.clear();
  for (const auto& j : out.jobs) given_.insert(j.id);
  return out;
}

JobChanges JobFeed::take() {
  bool lost = !started_;
  started_ = true;
  std::unordered_set<wc::Uuid> named;
  while (auto next = events_.try_recv()) {
    if (next->is_closed()) break;
    if (next->is_lagged()) {
      // Draining goes on after a lag, so the full listing starts with the older events already
      // consumed.
      lost = true;
      continue;
    }
    named.insert(next->value->id);
  }
  if (lost) return take_everything();

  JobChanges out;
  const wc::JobRegistry& registry = engine_.jobs();
  if (const std::uint64_t now = registry.membership(); now != membership_) {
    membership_ = now;
    const std::vector<wc::Uuid> ids = registry.ids();
    const std::unordered_set<wc::Uuid> present(ids.begin(), ids.end());
    // With given_ {A, B} and the registry at {B, C}, C is named for copying and A is reported
    // gone.
    for (const wc::Uuid& id : ids) {
      if (!given_.contains(id)) named.insert(id);
    }
    for (auto it = given_.begin(); it != given_.end();) {
      if (present.contains(*it)) {
        ++it;
        continue;
      }
      out.gone.push_back(*it);
      named.erase(*it);
      it = given_.erase(it);
    }
  }
  for (const wc::Uuid& id : named) {
    const wc::JobEntryPtr entry = registry.find(id);
    if (!entry) {
      // Removed after its last event, before the count was read.
      if (given_.erase(id) > 0) out.gone.push_back(id);
      continue;
    }
    std::lock_guard lock(entry->mutex);
    out.jobs.push_back(entry->job);
    given_.insert(id);
  }
  return out;
}

}  // namespace wendrill
