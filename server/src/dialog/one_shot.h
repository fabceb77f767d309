#pragma once
// A one-message hand-over between a worker thread and the UI thread: the
// worker puts one value, the UI thread takes it without waiting. Either side
// may let go first; a value nobody takes is dropped with the last reference.
#include <mutex>
#include <optional>

#include "base/thread_annotations.h"

namespace wendrill {

template <class T>
class OneShot {
 public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::move(value);
  }
  // The value once it is there (then the slot is empty again), else none.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    std::optional<T> v = std::move(value_);
    value_.reset();
    return v;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_ GUARDED_BY(mutex_);
};

}  // namespace wendrill
