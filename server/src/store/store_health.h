#pragma once
// Whether the store can be written: a probe for start-up, and the failure of the last write
// while no write has worked since (the main window shows it as a lasting banner); and what
// the store could not read or had to set aside (lasting banners too).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace wendrill {

// Runs a write that changes nothing; its error when the database cannot be written.
StoreResult<void> check_store_writable(const Store& store);
// The error of the last failed write while no write has worked since; none while writes
// work. Never waits for a statement: any thread, every frame.
std::optional<std::string> store_write_problem(const Store& store);

// Something the user must know about the store for the rest of the session.
struct StoreNotice {
  enum class Kind {
    SetAsideAtStart,       // start-up found the file unreadable and set it aside (`path`, `error`)
    SetAsideWhileRunning,  // the file went bad while the program ran (`error` says how); set aside
                           // as `path`, and a new database holds everything
    NotOpened,             // start-up could neither open the file at `path` nor set it aside
    SettingsUnreadable,    // the settings row (`error`): the defaults are used, the row is kept
    JobRowsSkipped,        // `rows` job rows could not be read (the first one's `error`); kept
    JobsUnreadable,        // the job rows could not be read at all (`error`)
  };
  Kind kind;
  std::string error;
  std::filesystem::path path;
  std::size_t rows = 0;
  bool operator==(const StoreNotice&) const = default;
};

// Adds a notice, replacing one of the same kind (each file set aside while running keeps its
// own). Never waits for a statement.
void add_store_notice(const Store& store, StoreNotice notice);
std::vector<StoreNotice> store_notices(const Store& store);
// The database that start-up set aside before it opened this store; none when it opened
// the file it found.
std::optional<std::filesystem::path> set_aside_at_start(const Store& store);

}  // namespace wendrill
