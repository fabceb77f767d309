#pragma once
// What the registry keeps beside its map so that the looks made every few seconds (is
// anything running, which finished files are due for auto-delete) and the choice of a new
// file name cost what the running jobs cost, not what a history of thousands holds: the
// ids of the active jobs, the auto-delete deadlines, and the paths taken by save paths and
// their resume marks.
//
// Thread contract: any thread. Its lock is the innermost of the engine's: the registry
// changes it with an entry locked (on insert, remove and publish_job), and no other lock
// is taken while it is held. A reader's answer is the state at its call.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "records/download_job.h"
#include "records/uuid.h"

namespace wendrill_core {

// The parts of a job's record that the index follows.
struct IndexedFacts {
  bool active = false;
  std::optional<std::int64_t> delete_after;
  std::string save_path;
  friend bool operator==(const IndexedFacts&, const IndexedFacts&) = default;
};

IndexedFacts indexed_facts(const DownloadJob& job);

class JobIndex {
 public:
  void add(const Uuid& id, const IndexedFacts& facts);
  void remove(const Uuid& id, const IndexedFacts& facts);
  void change(const Uuid& id, const IndexedFacts& before, const IndexedFacts& after);

  // A job is queued, connecting or downloading.
  bool any_active() const;
  std::vector<Uuid> active_ids() const;
  // The jobs whose auto-delete time has come (delete_after <= now), soonest first.
  std::vector<Uuid> due_for_delete(std::int64_t now) const;
  // Whether `path` is a registered job's save path or the place of its resume mark,
  // leaving out one job whose save path is `except` (the job choosing a new name).
  bool path_taken(const std::string& path, const std::string* except) const;
  // How many registered jobs save to `save_path`.
  std::size_t jobs_saving_to(const std::string& save_path) const;

 private:
  // With mutex_ held.
  void add_locked(const Uuid& id, const IndexedFacts& facts);
  void remove_locked(const Uuid& id, const IndexedFacts& facts);

  mutable std::mutex mutex_;
  std::unordered_set<Uuid> active_ GUARDED_BY(mutex_);
  std::set<std::pair<std::int64_t, Uuid>> deadlines_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::size_t> save_paths_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::size_t> marks_ GUARDED_BY(mutex_);
};

}  // namespace wendrill_core
