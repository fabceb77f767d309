#pragma once
// One settings change, as the local API and the Settings page make it: the
// download folder, the stored row, the engine's options and the record in force.
//
// Thread contract: update_settings is a task on the engine's runtime; its file-system,
// store and engine steps run on the blocking pool, and the cell's change lock is held
// across them, so changes never interleave while readers keep the record in force.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/settings_cell.h"
#include "app_records/app_settings.h"
#include "base/result.h"
#include "engine/engine.h"
#include "store/store.h"

namespace wendrill {

// What a settings change reaches: the engine's options, the stored row and the record
// in force. Cheap to copy; every copy reaches the same objects.
struct SettingsHandles {
  wendrill_core::Engine engine;
  Store store;
  std::shared_ptr<SettingsCell> settings;
};

struct SettingsUpdate {
  // A download folder that cannot be made refuses the change (else it is ignored).
  bool refuse_without_folder = true;
  // Pushes the record into the engine; runs on the blocking pool (it may wait for
  // the metered probe). Empty: the engine is left as it is.
  std::function<void(const AppSettings&, const wendrill_core::Engine&)> apply;
};

// Makes the record to store from the record in force.
using SettingsChange = std::function<AppSettings(AppSettings current)>;

// One change at a time (the cell's change lock): under that lock the change is made
// from the record in force; a download folder that is not absolute, a relative sort
// folder with a ".." part, and a download or sort folder inside a hidden folder of
// the home, are refused; then the download
// folder is made with its parents when its text is not blank, the record stored,
// pushed into the engine and made the shared record. Gives the stored record, or the
// failing step's message (the folder rule's, the folder's when refused, or the
// store's); nothing after that step is done.
boost::asio::awaitable<wendrill_core::Result<AppSettings, std::string>> update_settings(SettingsHandles handles,
                                                                                        SettingsChange change,
                                                                                        SettingsUpdate how);
// The same with a whole new record.
boost::asio::awaitable<std::optional<std::string>> update_settings(SettingsHandles handles, AppSettings next,
                                                                   SettingsUpdate how);

}  // namespace wendrill
