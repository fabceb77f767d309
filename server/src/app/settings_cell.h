#pragma once
// The settings record in force, shared by every copy of the handle.
//
// Thread contract: read() and write() may be called from any thread; the lock is held
// only for the copy, never across a wait. A settings change (app/settings_update.h)
// holds change_lock() across its waits, so changes happen one at a time while readers
// go on reading the record in force.
#include <mutex>
#include <shared_mutex>

#include "app_records/app_settings.h"
#include "base/thread_annotations.h"
#include "runtime/semaphore.h"

namespace wendrill {

class SettingsCell {
 public:
  explicit SettingsCell(AppSettings settings) : settings_(std::move(settings)) {}
  AppSettings read() const {
    std::shared_lock lock(mutex_);
    return settings_;
  }
  void write(AppSettings settings) {
    std::unique_lock lock(mutex_);
    settings_ = std::move(settings);
  }

  // Orders settings changes (local API, Settings page).
  const wendrill_core::AsyncMutex& change_lock() const { return change_lock_; }

 private:
  mutable std::shared_mutex mutex_;
  AppSettings settings_ GUARDED_BY(mutex_);
  wendrill_core::AsyncMutex change_lock_;
};

}  // namespace wendrill
