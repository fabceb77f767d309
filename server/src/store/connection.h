#pragma once
// Inside the store only: the connection that every copy of a Store shares, and the SQLite
// and file calls that the store's operations and its following of the database file are
// made of. A function that takes a Connection expects its lock held unless it says so.
#include <sqlite3.h>
#include <spdlog/logger.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "records/download_job.h"
#include "store/store.h"
#include "store/file_look.h"
#include "store/store_health.h"
#include "store/store_seam.h"

namespace wendrill {

using store_detail::FileHead;
using store_detail::FileId;
using store_detail::FoldMark;

// What the store knows of the files its connection writes.
struct OpenedFiles {
  bool has_log = false;            // the connection keeps a log open
  std::optional<FileId> wal, shm;  // at the path when the connection opened them; a log not known is lost
  std::optional<FileHead> head;    // the database file as last looked at
  std::optional<FoldMark> mark;    // the folds of the log as last looked at
  // The whole file as the last fold left it, and the folds as they stood then.
  std::optional<std::uint64_t> print;
  std::optional<FoldMark> print_mark;
};

// A job row that could not be read at start, kept as it was for every new database.
struct FreeValue {
  void operator()(sqlite3_value* v) const noexcept { sqlite3_value_free(v); }
};
using Value = std::unique_ptr<sqlite3_value, FreeValue>;
struct UnreadRow {
  Value id, json, updated_at;
};

// How the files at the path differ from the ones the store wrote.
enum class Loss {
  Unknown,       // the files cannot be looked at (a folder without permission)
  Gone,          // no file at the path (its folder may be gone too)
  Replaced,      // another database is there
  NotOpen,       // the store never opened a file
  NotADatabase,  // another file is there, and it is no database
  CutShort,      // the file is shorter than its header says, or lost its header
  Overwritten,   // changed while nothing of SQLite's wrote it, or set back to an older state
  LogLost,       // the file's -wal was removed or replaced
  IndexLost,     // the file's -shm was removed or replaced: the connection is opened again
  Damaged,       // SQLite finds the file damaged
};

struct Store::Connection {
  std::mutex mutex;
  sqlite3* db = nullptr;                       // GUARDED_BY mutex; none once closed, or when never opened
  const std::string file;                      // the path as SQLite is given it
  OpenedFiles opened;                          // GUARDED_BY mutex
  std::optional<std::string> settings;         // GUARDED_BY mutex; the row last read or written
  JobSource jobs;                              // GUARDED_BY mutex
  std::function<void()> on_new_file;           // GUARDED_BY mutex
  std::function<void(StoreMoment)> at_moment;  // GUARDED_BY mutex; the test seam
  std::vector<UnreadRow> unread_rows;          // GUARDED_BY mutex; from the last load_jobs
  std::optional<Loss> reported;                // GUARDED_BY mutex; the loss last logged while it lasts
  bool closed = false;                         // GUARDED_BY mutex
  bool read_only = false;                      // opened for reading only: its folder cannot be written
  const std::optional<StoreError> unopened;    // every write's error when start-up could not open the file

  // When the log is folded into the file next (GUARDED_BY fold_mutex), and the thread that
  // folds it.
  const CheckpointTimes times;
  std::mutex fold_mutex;
  std::condition_variable fold_wake;
  std::optional<std::chrono::steady_clock::time_point> first_unfolded, last_write;
  bool stop_folding = false;
  std::thread checkpointer;
  std::optional<std::string> fold_failure;  // the last one logged; checkpointer thread only

  // The last write's failure while no write has worked since, and the notices (GUARDED_BY
  // health_mutex). A lock of its own, so a reader never waits for a statement.
  std::mutex health_mutex;
  std::optional<std::string> write_problem;
  std::vector<StoreNotice> notices;

  Connection(sqlite3* handle, std::string path, OpenedFiles files, CheckpointTimes t,
             std::optional<StoreError> never_opened = std::nullopt)
      : db(handle), file(std::move(path)), opened(files), unopened(std::move(never_opened)), times(t) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
};

namespace store_detail {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kJobsLock = "jobs db lock";
inline constexpr const char* kSettingsLock = "settings db lock";
inline constexpr const char* kNotOpen = "the database is not open";

[[noreturn]] void fatal_stop(const char* lock_text) noexcept;

// Runs `body` with the connection locked. Nothing may escape while the lock is held: a
// failure there (only allocation can fail) is a broken invariant and ends the process.
template <class F>
auto locked(Store::Connection& c, const char* lock_text, F&& body) noexcept {
  try {
    std::lock_guard lock(c.mutex);
    return body(c.db);
  } catch (...) {
    fatal_stop(lock_text);
  }
}

struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// A file that is not a database, or one cut short or damaged, as opposed to a lock, a
// permission or a full disk.
bool is_damage(int extended_code);
StoreError sqlite_error(sqlite3* db);

// Prepares, binds with `bind` and steps `sql` to completion; rows are not expected.
template <class Bind>
std::optional<StoreError> run_write(sqlite3* db, const char* sql, Bind&& bind) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return sqlite_error(db);
  Statement stmt(raw);
  if (bind(raw) != SQLITE_OK) return sqlite_error(db);
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return sqlite_error(db);
  return std::nullopt;
}

int bind_text(sqlite3_stmt* stmt, int index, std::string_view text);
std::optional<StoreError> exec(sqlite3* db, const char* sql);

// A job row's values, made before the lock is taken where the caller can.
struct JobRow {
  explicit JobRow(const wendrill_core::DownloadJob& job)
      : id(job.id.to_string()),
        text(wendrill_core::write_job_row_json(job)),
        updated_at(job.updated_at),
        output(job.output) {}
  std::string id;
  std::string text;
  std::int64_t updated_at;
  std::optional<wendrill_core::FileIdentity> output;  // its own two columns
};
std::optional<StoreError> upsert_job(sqlite3* db, const JobRow& row);
std::optional<StoreError> upsert_settings(sqlite3* db, const std::string& text);

// Opens `file` as the store's connection: the flags, result codes, busy timeout and schema;
// a missing file is created private, or, without `create`, is an error.
StoreResult<sqlite3*> open_database(const std::string& file, bool create = true);
// Opens `file` for reading only, for a folder that cannot be written (a read-only mount): a
// log at the path is read when SQLite can use it, else the file alone. Nothing is created.
StoreResult<sqlite3*> open_database_read_only(const std::string& file);
// Whether the folder holding `file` cannot be written (by this process).
bool folder_read_only(const std::string& file);
inline constexpr const char* kReadOnlyFolder =
    "the data folder is read-only: the database was opened for reading and nothing can be changed";
// SQLite is opened with URI names on; a relative path must never be taken for one.
std::string sqlite_path(const std::string& path);

std::shared_ptr<spdlog::logger> store_logger();

// What the connection `db`, just opened on `file`, has open: its log and index are
// taken for the ones at the path only when the log there is as long as the one it holds.
OpenedFiles files_of(sqlite3* db, const std::string& file);
// Takes note of the whole file, after a fold of the log.
void note_print(sqlite3* db, OpenedFiles& files);
// Copies what the log holds into the database file.
std::optional<StoreError> fold_log(sqlite3* db, int mode);
// Closes a connection whose files are no longer at the path (or are bad there): it must
// neither fold its log into a damaged file nor delete a log file of that name, which
// belongs to the new database now.
void close_left_behind(sqlite3* db);

// Keeps the outcome of a write for store_write_problem, and says when writing works again
// after a failure. Lock not held.
StoreResult<void> note_write(Store::Connection& c, std::optional<StoreError> err);
// Lock not held.
void add_notice(Store::Connection& c, StoreNotice notice);

}  // namespace store_detail
}  // namespace wendrill
