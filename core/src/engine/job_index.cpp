/*
 * Answers questions about all jobs from counts and ordered sets under one mutex, without walking
 * the job records. A job enters with a snapshot of its facts, and taking it out needs that same
 * snapshot, since its values are the keys of the old entries. Paths are counted, not just listed,
 * because several jobs may name the same one.
 */
#include "engine/job_index.h"

#include "engine/resume_mark.h"

namespace wendrill_core {

namespace {

void count_in(std::unordered_map<std::string, std::size_t>& counts, const std::string& key) { ++counts[key]; }

// With two jobs on one path the count goes 2 to 1 and the path stays taken; at 0 the key goes, so
// the map holds only paths in use.
void count_out(std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}

std::size_t count_of(const std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

std::string mark_of(const std::string& save_path) { return resume_mark_path(save_path).string(); }

}  // namespace

IndexedFacts indexed_facts(const DownloadJob& job) {
  return IndexedFacts{is_active(job.status), job.delete_after, job.save_path};
}

void JobIndex::add_locked(const Uuid& id, const IndexedFacts& facts) {
  if (facts.active) active_.insert(id);
  if (facts.delete_after) deadlines_.emplace(*facts.delete_after, id);
  if (!facts.save_path.empty()) {
    count_in(save_paths_, facts.save_path);
    count_in(marks_, mark_of(facts.save_path));
  }
}

void JobIndex::remove_locked(const Uuid& id, const IndexedFacts& facts) {
  active_.erase(id);
  // Two jobs may share a deadline, so the id is needed to erase the right pair.
  if (facts.delete_after) deadlines_.erase({*facts.delete_after, id});
  if (!facts.save_path.empty()) {
    count_out(save_paths_, facts.save_path);
    count_out(marks_, mark_of(facts.save_path));
  }
}

void JobIndex::add(const Uuid& id, const IndexedFacts& facts) {
  std::lock_guard lock(mutex_);
  add_locked(id, facts);
}

void JobIndex::remove(const Uuid& id, const IndexedFacts& facts) {
  std::lock_guard lock(mutex_);
  remove_locked(id, facts);
}

void JobIndex::change(const Uuid& id, const IndexedFacts& before, const IndexedFacts& after) {
  if (before == after) return;
  // One lock spans both steps, so no reader finds the job missing or its path free in between.
  std::lock_guard lock(mutex_);
  remove_locked(id, before);
  add_locked(id, after);
}

bool JobIndex::any_active() const {
  std::lock_guard lock(mutex_);
  return !active_.empty();
}

std::vector<Uuid> JobIndex::active_ids() const {
  std::lock_guard lock(mutex_);
  return {active_.begin(), active_.end()};
}

std::vector<Uuid> JobIndex::due_for_delete(std::int64_t now) const {
  std::vector<Uuid> out;
  std::lock_guard lock(mutex_);
  for (const auto& [at, id] : deadlines_) {
    // The set is ordered by time first, so the first later deadline ends the walk: of 5, 9 and 12
    // at now = 9, the first two are returned.
    if (at > now) break;
    out.push_back(id);
  }
  return out;
}

bool JobIndex::path_taken(const std::string& path, const std::string* except) const {
  std::lock_guard lock(mutex_);
  std::size_t paths = count_of(save_paths_, path);
  std::size_t marks = count_of(marks_, path);
  // The job left out counts once, where it is counted at all.
  if (except && !except->empty()) {
    // A sole owner asking for its own path goes from 1 to 0 and finds it free; a second job on
    // that path leaves 1, so it is taken.
    if (*except == path && paths > 0) --paths;
    if (mark_of(*except) == path && marks > 0) --marks;
  }
  return paths + marks > 0;
}

std::size_t JobIndex::jobs_saving_to(const std::string& save_path) const {
  std::lock_guard lock(mutex_);
  return count_of(save_paths_, save_path);
}

}  // namespace wendrill_core
