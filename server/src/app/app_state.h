#pragma once
// The shared application state: the engine, the store and the cells the main process's
// parts share. Cheap to copy, every copy sees the same objects. Each cell's header says
// how it is locked; the process entry hands each subsystem only the handles it uses.
#include <memory>

#include "app/capture_times.h"
#include "app/pending_captures.h"
#include "app/power_state.h"
#include "app/saved_revisions.h"
#include "app/settings_cell.h"
#include "engine/engine.h"
#include "store/store.h"

namespace wendrill {

struct AppState {
  wendrill_core::Engine engine;
  Store store;
  std::shared_ptr<SettingsCell> settings;
  std::shared_ptr<PendingCaptures> pending_captures;
  std::shared_ptr<CaptureTimes> capture_times;
  std::shared_ptr<SharedPowerState> power;
  // What the persister wrote, for the final save (it writes only what changed since).
  std::shared_ptr<SavedRevisions> saved_rows = std::make_shared<SavedRevisions>();
};

}  // namespace wendrill
