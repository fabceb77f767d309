#pragma once
// Inside the store only: a new database for a lost one. Where the files at the store's path
// are gone, replaced or bad, the settings and every job go into a new database that takes
// the path, and a bad file there is set aside first (store.h tells the rules).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "store/connection.h"

namespace wendrill::store_detail {

// What following the database file did, told once the lock is released.
struct Followed {
  std::optional<Loss> loss;                        // what was found at the path
  std::string reason;                              // for a damaged file: SQLite's words
  std::optional<std::filesystem::path> set_aside;  // where the bad file went
  std::optional<std::size_t> rewritten;            // jobs written into the new database
  std::size_t unread_dropped = 0;                  // rows unread at start the new one could not take
  std::optional<StoreError> error;                 // the new database could not be made
  bool first_report = false;                       // not logged while this loss lasted
  std::function<void()> hook;                      // to call for the new file
};

// Under the lock, when the files at the path are not the ones written: a new database with
// the settings and every job, and the old connection closed only once it holds them. For a
// store that never opened a file, or files that cannot be looked at, only the error.
Followed recover(Store::Connection& c, Loss loss, std::string reason = {});

// Removes "<file>.new-<pid>" and its -wal and -shm where no running program has that pid:
// what a rebuild that was killed or failed left. Lock not needed.
void remove_unfinished_rebuilds(const std::string& file);

}  // namespace wendrill::store_detail
