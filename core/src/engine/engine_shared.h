#pragma once
// What every copy of an engine shares. Seen only by the engine's own files
// (scripts/check_layers.py holds it); the rest of the program reaches these
// parts through the engine's functions (engine.h, engine_settings.h) and the
// job services. Locks and thread contract: engine.h.
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "engine/engine.h"

namespace wendrill_core {

// A value read and replaced whole under its own lock; a reader gets a copy.
template <class T>
class OptionCell {
 public:
  T read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void write(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// What settings push into the engine (engine_settings.h) and the downloads read.
struct EngineOptions {
  OptionCell<NewJobDefaults> new_jobs;
  OptionCell<std::vector<NetAdapter>> bond_adapters;
  OptionCell<PostOptions> post;
  OptionCell<MeteredLimits> metered;
  // Held weakly: the store side owns it (and the engine), so neither keeps the other.
  OptionCell<std::weak_ptr<const RecordKeeper>> record_keeper;
};

struct EngineShared {
  EngineShared(RuntimeHandle rt, HttpClient c, std::size_t slot_count);

  RuntimeHandle runtime;
  HttpClient client;
  JobRegistry jobs;
  BroadcastSender<JobChanged> events;
  Semaphore slots;
  EngineOptions options;
  // The per-adapter clients of bonded links (client_for_adapter), under their lock.
  mutable std::mutex link_clients_mutex;
  std::map<IpAddress, HttpClient> link_clients;
  RateLimiter limiter;
  std::mutex naming_mutex;
  TaskGroup tasks;
};

}  // namespace wendrill_core
