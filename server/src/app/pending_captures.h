#pragma once
// Captured browser downloads waiting for the main window's save-location dialog.
//
// Thread contract: `queue` is read and written under `mutex` ("pending capture lock"),
// held only to push or take one entry. The local API pushes; the main window takes,
// oldest first, on its own thread.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "records/download_job.h"

namespace wendrill {

// One capture with what the browser sent along (its referrer and user agent as request
// headers, the page and the kind), so the job starts as a direct capture would.
struct PendingCapture {
  std::string url;
  std::optional<std::string> filename;
  std::vector<wendrill_core::HeaderPair> headers{};
  std::optional<std::string> page_url{};
  std::optional<wendrill_core::JobKind> kind{};
};

struct PendingCaptures {
  std::mutex mutex;  // "pending capture lock"
  std::deque<PendingCapture> queue GUARDED_BY(mutex);
};

}  // namespace wendrill
