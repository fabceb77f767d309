#pragma once
// The revision (JobEntry::revision) of each job's record as its row last holds it, for the
// saves that write only what changed since: the persister notes what it writes, and the
// final save writes the jobs whose revision moved past it. A job not noted counts as saved at
// revision 0, as a job restored from its row is; a revision is noted only once its row is
// written, so a failed save is tried again.
//
// Thread contract: any thread; one mutex, held for a lookup or a change only.
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "records/download_job.h"

namespace wendrill {

class SavedRevisions {
 public:
  void note(const wendrill_core::Uuid& id, std::uint64_t revision);
  void forget(const wendrill_core::Uuid& id);
  // Every job counts as changed again (events were lost).
  void forget_all();
  std::uint64_t of(const wendrill_core::Uuid& id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<wendrill_core::Uuid, std::uint64_t> saved_;  // GUARDED_BY mutex_
};

}  // namespace wendrill
