#pragma once
// Large answers (the job list is about 1 KiB per job) leave their freed memory in the
// allocator's per-thread arenas, so after a burst of listings the process would keep its
// peak size; so would a burst of removals. A trim shortly after the last large answer or
// removal hands that memory back.
// Thread contract: soon() may be called from any thread; the trim itself runs on the
// runtime's blocking pool, at most one at a time, never on a worker.
#include <atomic>
#include <memory>

#include "runtime/runtime.h"

namespace wendrill {

class HeapTrim : public std::enable_shared_from_this<HeapTrim> {
 public:
  explicit HeapTrim(wendrill_core::RuntimeHandle runtime) : runtime_(runtime) {}

  // Trims half a second from now unless a trim is already due; calls in between join it.
  void soon();

 private:
  wendrill_core::RuntimeHandle runtime_;
  std::atomic<bool> due_{false};
};

}  // namespace wendrill
