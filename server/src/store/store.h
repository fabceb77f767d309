#pragma once
// The store of jobs and settings: one SQLite connection behind one mutex, shared by copies.
// Every operation runs exactly one statement under the lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_records/app_settings.h"
#include "base/result.h"
#include "records/download_job.h"

namespace wendrill {

// A failure of the store; carries the text of the layer underneath (SQLite, the OS,
// the JSON reader) unchanged.
struct StoreError {
  std::string message;
  // The file is not a database or is damaged (not a lock, a permission or a full disk).
  bool damaged = false;
};

template <class T>
using StoreResult = wendrill_core::Result<T, StoreError>;

class Store {
 public:
  struct Connection;  // opaque: the SQLite handle and its lock

  explicit Store(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  Connection& connection() const { return *connection_; }

 private:
  std::shared_ptr<Connection> connection_;
};

// Opens (creating when missing) the database file and its folders, and runs the schema batch.
//
// Before each write the store looks whether the file at the path is still the one it opened
// (device and inode). When it is gone or another file is there, it logs a WARN, opens a new
// database at the path and writes into it the settings it last read or wrote and every job
// the job source gives, then the write itself; a write whose new database cannot be made
// fails with that error, and the next write tries again.
StoreResult<Store> open_store(const std::filesystem::path& path);

// Every job's record as it is now, for a new database that replaces a lost one. Called
// under the store's lock: it may take the engine's locks for copies, nothing else.
using JobSource = std::function<std::vector<wendrill_core::DownloadJob>()>;
void set_job_source(const Store& store, JobSource source);

// Moves a database that cannot be read out of the way, with its "-wal" and "-shm" files, as
// "<name>.broken-<unix time>" (a name already taken gets "-2", "-3", ... after it); nothing
// is deleted or replaced. Gives the new path of the database file. The file must not be open.
StoreResult<std::filesystem::path> set_aside_database(const std::filesystem::path& path, std::int64_t unix_time);

StoreResult<AppSettings> load_settings(const Store& store);
StoreResult<void> save_settings(const Store& store, const AppSettings& settings);
StoreResult<void> delete_job_row(const Store& store, const wendrill_core::Uuid& id);
// Every readable job row, newest updated_at first, with the load-time corrections applied.
StoreResult<std::vector<wendrill_core::DownloadJob>> load_jobs(const Store& store);

}  // namespace wendrill
