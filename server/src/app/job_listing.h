#pragma once
// The whole job list as the local API answers it (a JSON array, newest first), kept
// ready: each job's JSON is written once per revision of its record, and the array once
// per change of the set, so a list asked while nothing changed is one shared string, and
// one asked after changes writes only the jobs that changed. The engine's change events
// tell whether anything changed at all; when some did (or events were lost), the
// revisions of the registered jobs are read, which copies no record.
//
// Thread contract: any thread. One lock guards the kept state and is held while it is
// brought up to date: it takes registry and entry locks inside it (it is never taken under
// one), and never waits for the network or the disk.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "engine/engine.h"
#include "runtime/broadcast.h"

namespace wendrill {

class JobListing {
 public:
  // Subscribes at once: nothing published from here on is missed.
  explicit JobListing(wendrill_core::Engine engine);

  // The list as it stands now. The string is never changed once given out.
  std::shared_ptr<const std::string> body();

 private:
  struct Piece {
    std::uint64_t revision = 0;
    std::int64_t created_at = 0;
    std::uint64_t added = 0;
    std::string json;
    bool seen = false;  // met in the current look at the registry
  };

  // With mutex_ held. Reads every registered job's revision, writes again the pieces that
  // are behind, drops those of jobs gone and puts the rest in order; true when anything
  // of the list changed.
  bool refresh_pieces();
  // With mutex_ held: the array from the pieces in order.
  void build_body();

  wendrill_core::Engine engine_;
  std::mutex mutex_;
  wendrill_core::BroadcastReceiver<wendrill_core::JobChanged> events_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  std::uint64_t membership_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<wendrill_core::Uuid, Piece> pieces_ GUARDED_BY(mutex_);
  std::vector<const Piece*> order_ GUARDED_BY(mutex_);  // newest first
  // Written again in place when no answer still holds it.
  std::shared_ptr<std::string> body_ GUARDED_BY(mutex_);
};

}  // namespace wendrill
