#pragma once
// When the latest captures arrived, for the local API's burst guard.
//
// Thread contract: `times` is read and written under `mutex` ("capture burst lock"),
// held for one check-and-record; only the API's capture handler touches it.
#include <chrono>
#include <deque>
#include <mutex>

#include "base/thread_annotations.h"

namespace wendrill {

struct CaptureTimes {
  std::mutex mutex;  // "capture burst lock"
  std::deque<std::chrono::steady_clock::time_point> times GUARDED_BY(mutex);
};

}  // namespace wendrill
