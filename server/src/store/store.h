#pragma once
// The store of jobs and settings: one SQLite connection behind one mutex, shared by copies.
// Every operation holds the lock throughout: a read or write is one statement, and a write
// first looks at the files; filling a new database that replaces a lost one (below), which
// that look may call for, is one transaction.
//
// The connection runs in write-ahead-log mode. A thread of the store folds the log into the
// database file once writes settle (a few seconds after the last one, and at least every
// minute while they go on), and close_store folds it at the end of the process: a copy of
// the database file alone then holds every job and the settings.
#include <chrono>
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
  // SQLite could not open the file at all (a folder at the path, no permission).
  bool unopenable = false;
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

// When the log is folded into the database file after writes.
struct CheckpointTimes {
  std::chrono::milliseconds settle{3000};    // after the last write
  std::chrono::milliseconds at_most{60000};  // after the first write not yet folded
};

// Opens (creating when missing) the database file and its folders, and runs the schema batch.
// What an earlier rebuild that was killed left beside the file ("<name>.new-<pid>") goes.
//
// Before and after each write, and before each fold of the log, the store looks whether the
// files at the path are still the ones its connection writes, without opening any of them
// (file_look.h): the database file (SQLite's own check that the path still names it; its
// header and length read through SQLite's descriptor, which only a fold of the log may
// change) and its "-wal". When the file is gone or another database is there, the settings it
// last read or wrote, the job rows it could not read at start and every job the job source
// gives are written into a database at the path. When the file there is no database, is cut
// short, was changed in place or lost its log, that file is set aside (set_aside_database)
// and a new database holding the same is put in its place. The connection to the old file is
// closed only once the new one holds everything; a WARN names what happened. A write is
// answered as saved only once it is in the file at the path; one whose new database cannot
// be made fails with that error, and the next write tries again.
StoreResult<Store> open_store(const std::filesystem::path& path, CheckpointTimes times = {});

// A store over a file that start-up could neither open nor set aside: nothing is read, and
// every write fails with `error`, as on a database that cannot be written.
Store unopened_store(const std::filesystem::path& path, StoreError error);

// Every job's record as it is now, for a new database that replaces a lost one. Called
// under the store's lock: it may take the engine's locks for copies, nothing else.
using JobSource = std::function<std::vector<wendrill_core::DownloadJob>()>;
void set_job_source(const Store& store, JobSource source);

// Called after the store has put a new database file at its path (its folder may be new),
// on the thread that wrote, with the store's lock released.
void set_new_file_hook(const Store& store, std::function<void()> hook);

// Folds the log into the database file and closes the connection, for the end of the
// process; writes after it fail. An error when the log could not be folded.
StoreResult<void> close_store(const Store& store);

// Moves a database that cannot be read out of the way, with its "-wal" and "-shm" files, as
// "<name>.broken-<unix time>" (a name already taken gets "-2", "-3", ... after it); nothing
// is deleted or replaced. Gives the new path of the database file. A connection that still
// holds the files keeps them under their new names.
StoreResult<std::filesystem::path> set_aside_database(const std::filesystem::path& path, std::int64_t unix_time);

StoreResult<AppSettings> load_settings(const Store& store);
StoreResult<void> save_settings(const Store& store, const AppSettings& settings);
// Deletes the job's row; once it is gone from the file at the path, and with the lock still
// held, runs `once_deleted` (which may take the engine's locks, nothing else): a job
// unregistered there is never written back by a save that fetches it under the same lock.
// A delete the store refuses runs nothing.
StoreResult<void> delete_job_row(const Store& store, const wendrill_core::Uuid& id,
                                 const std::function<void()>& once_deleted = {});
// Every readable job row, newest updated_at first, with the load-time corrections applied.
// Rows that cannot be read are skipped with a WARN and kept; the store notes them
// (store_notices).
StoreResult<std::vector<wendrill_core::DownloadJob>> load_jobs(const Store& store);

}  // namespace wendrill
