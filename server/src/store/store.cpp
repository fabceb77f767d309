#include "store/store.h"

#include "store/current_job_save.h"
#include "store/store_health.h"

#include <sqlite3.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/job_status.h"
#include "json/utf8.h"
#include "store/connection.h"
#include "store/file_follow.h"
#include "store/file_rebuild.h"

namespace wendrill {

using namespace store_detail;
using wendrill_core::DownloadJob;
using wendrill_core::fail;

namespace {

constexpr const char* kSelectSettings = "SELECT json FROM settings WHERE id = 1";
constexpr const char* kDeleteJob = "DELETE FROM jobs WHERE id = ?1";
// The id and time come along for a row that cannot be read, kept for a new database.
constexpr const char* kSelectJobs =
    "SELECT json, id, updated_at, output_device, output_inode FROM jobs ORDER BY updated_at DESC";
// A store whose table could not be given the output columns (it cannot be written).
constexpr const char* kSelectJobTexts = "SELECT json, id, updated_at FROM jobs ORDER BY updated_at DESC";
// A write that puts a page into the log, so that it fails wherever a change would (a
// read-only file, a full disk); a statement that changes no byte writes nothing.
constexpr const char* kProbeTable =
    "CREATE TABLE IF NOT EXISTS write_probe (id INTEGER PRIMARY KEY CHECK (id = 1), n INTEGER NOT NULL)";
constexpr const char* kProbeWrite =
    "INSERT INTO write_probe (id, n) VALUES (1, 1) ON CONFLICT(id) DO UPDATE SET n = (n + 1) % 1000000";

constexpr const char* kNotText = "the json column does not hold text";
constexpr const char* kNotUtf8 = "the json column does not hold valid UTF-8";

// Column 0 of the current row; none when the value is not text (a BLOB).
std::optional<std::string> column_text(sqlite3_stmt* stmt) {
  if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  const int size = sqlite3_column_bytes(stmt, 0);
  return std::string(bytes ? bytes : "", static_cast<std::size_t>(size));
}

// The output identity of the current row (columns 3 and 4); none unless both are integers.
std::optional<wendrill_core::FileIdentity> column_identity(sqlite3_stmt* stmt) {
  if (sqlite3_column_count(stmt) < 5 || sqlite3_column_type(stmt, 3) != SQLITE_INTEGER ||
      sqlite3_column_type(stmt, 4) != SQLITE_INTEGER) {
    return std::nullopt;
  }
  return wendrill_core::FileIdentity{static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 3)),
                                     static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 4))};
}

void correct_loaded_job(DownloadJob& job) {
  using wendrill_core::JobKind;
  std::optional<std::int64_t> no_pause_clock;  // a loaded job has no entry yet
  wendrill_core::apply_status_event(job, no_pause_clock, wendrill_core::StatusEvent::Loaded, {},
                                    wendrill_core::unix_now());
  // A file job saved before its plan was made still resumes as one range.
  if (job.kind == JobKind::File && job.chunks.empty() && job.total_bytes) {
    const std::uint64_t total = *job.total_bytes;
    job.chunks.push_back(wendrill_core::ChunkState{
        .index = 0, .start = 0, .end = total == 0 ? 0 : total - 1, .written = job.downloaded_bytes});
  }
}

}  // namespace

StoreResult<Store> open_store(const std::filesystem::path& path, CheckpointTimes times) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(StoreError{ec.message()});
  }
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return fail(StoreError{"the database path holds a NUL character"});
  }
  if (!wendrill_core::json::is_valid_utf8(native)) {
    return fail(StoreError{"the database path is not valid UTF-8"});
  }
  std::string file = sqlite_path(native);
  remove_unfinished_rebuilds(file);
  auto db = open_database(file);
  bool read_only = false;
  if (!db && folder_read_only(file)) {
    // A folder on a read-only mount: its jobs are still listed, and every change refused.
    if (auto readable = open_database_read_only(file)) {
      db = *readable;
      read_only = true;
    }
  }
  if (!db) return fail(std::move(db.error()));
  const OpenedFiles files = read_only ? OpenedFiles{} : files_of(*db, file);
  auto connection = std::make_shared<Store::Connection>(*db, std::move(file), files, times);
  connection->read_only = read_only;
  try {
    start_checkpoints(*connection);
  } catch (const std::system_error& e) {
    return fail(StoreError{e.what()});
  }
  return Store(std::move(connection));
}

Store unopened_store(const std::filesystem::path& path, StoreError error) {
  return Store(std::make_shared<Store::Connection>(nullptr, sqlite_path(path.native()), OpenedFiles{},
                                                   CheckpointTimes{}, std::move(error)));
}

void set_job_source(const Store& store, JobSource source) {
  Store::Connection& c = store.connection();
  std::lock_guard lock(c.mutex);
  c.jobs = std::move(source);
}

StoreResult<AppSettings> load_settings(const Store& store) {
  struct Row {
    bool found = false;
    std::optional<std::string> text;
    std::optional<StoreError> error;
  };
  Store::Connection& c = store.connection();
  Row row = locked(c, kSettingsLock, [&c](sqlite3* db) {
    Row r;
    if (db == nullptr) {
      r.error = StoreError{kNotOpen};
      return r;
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, kSelectSettings, -1, &raw, nullptr) != SQLITE_OK) {
      r.error = sqlite_error(db);
      return r;
    }
    Statement stmt(raw);
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return r;
    if (rc != SQLITE_ROW) {
      r.error = sqlite_error(db);
      return r;
    }
    r.found = true;
    r.text = column_text(raw);
    if (!r.text) r.error = StoreError{kNotText};
    // What a new database gets should this one be lost: the row as it is, read or not.
    if (r.text) c.settings = r.text;
    return r;
  });
  if (row.error) return fail(std::move(*row.error));
  if (!row.found) return default_settings();
  if (!wendrill_core::json::is_valid_utf8(*row.text)) {
    return fail(StoreError{kNotUtf8});
  }
  auto settings = settings_from_json(*row.text);
  if (!settings) return fail(StoreError{settings.error().message()});
  return std::move(*settings);
}

StoreResult<void> save_settings(const Store& store, const AppSettings& settings) {
  // The text is built before the lock is taken.
  const std::string text = settings_to_json(settings);
  Store::Connection& c = store.connection();
  auto err = locked_write(c, kSettingsLock, [&](sqlite3* db) {
    auto failed = upsert_settings(db, text);
    if (!failed) c.settings = text;
    return failed;
  });
  return note_write(c, std::move(err));
}

StoreResult<void> delete_job_row(const Store& store, const wendrill_core::Uuid& id,
                                 const std::function<void()>& once_deleted) {
  const std::string text = id.to_string();
  auto err = locked_write(
      store.connection(), kJobsLock,
      [&](sqlite3* db) { return run_write(db, kDeleteJob, [&](sqlite3_stmt* s) { return bind_text(s, 1, text); }); },
      once_deleted);
  return note_write(store.connection(), std::move(err));
}

StoreResult<bool> save_current_job(const Store& store, const CurrentJob& current) {
  bool saved = false;
  auto err = locked_write(store.connection(), kJobsLock, [&](sqlite3* db) -> std::optional<StoreError> {
    // Fetched under the lock: the next save of this job fetches after this one is written.
    std::optional<DownloadJob> job = current();
    if (!job) return std::nullopt;
    auto failed = upsert_job(db, JobRow(*job));
    saved = !failed;
    return failed;
  });
  if (!saved && !err) return false;
  if (auto noted = note_write(store.connection(), std::move(err)); !noted) return fail(std::move(noted.error()));
  return true;
}

StoreResult<std::size_t> save_current_jobs(const Store& store, const std::vector<CurrentJob>& jobs) {
  std::size_t written = 0;
  auto err = locked_write(store.connection(), kJobsLock, [&](sqlite3* db) -> std::optional<StoreError> {
    written = 0;
    if (auto failed = exec(db, "BEGIN IMMEDIATE")) return failed;
    auto undo = [db](StoreError e) {
      (void)exec(db, "ROLLBACK");
      return e;
    };
    for (const CurrentJob& current : jobs) {
      std::optional<DownloadJob> job = current();
      if (!job) continue;
      if (auto failed = upsert_job(db, JobRow(*job))) return undo(std::move(*failed));
      ++written;
    }
    if (auto failed = exec(db, "COMMIT")) return undo(std::move(*failed));
    return std::nullopt;
  });
  if (auto noted = note_write(store.connection(), std::move(err)); !noted) return fail(std::move(noted.error()));
  return written;
}

StoreResult<void> check_store_writable(const Store& store) {
  auto err = locked_write(store.connection(), kJobsLock, [](sqlite3* db) -> std::optional<StoreError> {
    if (auto failed = exec(db, kProbeTable)) return failed;
    return run_write(db, kProbeWrite, [](sqlite3_stmt*) { return SQLITE_OK; });
  });
  return note_write(store.connection(), std::move(err));
}

std::optional<std::string> store_write_problem(const Store& store) {
  std::lock_guard lock(store.connection().health_mutex);
  return store.connection().write_problem;
}

void add_store_notice(const Store& store, StoreNotice notice) { add_notice(store.connection(), std::move(notice)); }

std::vector<StoreNotice> store_notices(const Store& store) {
  std::lock_guard lock(store.connection().health_mutex);
  return store.connection().notices;
}

std::optional<std::filesystem::path> set_aside_at_start(const Store& store) {
  for (const StoreNotice& n : store_notices(store)) {
    if (n.kind == StoreNotice::Kind::SetAsideAtStart) return n.path;
  }
  return std::nullopt;
}

StoreResult<std::vector<DownloadJob>> load_jobs(const Store& store) {
  struct Rows {
    std::vector<DownloadJob> jobs;
    std::vector<UnreadRow> unread;    // the rows not read, as SQLite holds them
    std::vector<std::string> errors;  // why each was not read
    std::optional<StoreError> error;
  };
  Store::Connection& c = store.connection();
  // Each row is read as it is stepped: only a row that cannot be read is copied as SQLite
  // holds it, so a store of thousands of jobs is not held twice.
  Rows rows = locked(c, kJobsLock, [](sqlite3* db) {
    Rows r;
    if (db == nullptr) {
      r.error = StoreError{kNotOpen};
      return r;
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, kSelectJobs, -1, &raw, nullptr) != SQLITE_OK &&
        sqlite3_prepare_v2(db, kSelectJobTexts, -1, &raw, nullptr) != SQLITE_OK) {
      r.error = sqlite_error(db);
      return r;
    }
    Statement stmt(raw);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      std::optional<std::string> error;
      const std::optional<std::string> text = column_text(raw);
      if (!text) {
        error = kNotText;
      } else if (!wendrill_core::json::is_valid_utf8(*text)) {
        error = kNotUtf8;
      } else if (auto read = wendrill_core::job_from_row_json(*text); !read) {
        error = read.error().message();
      } else {
        read->output = column_identity(raw);
        r.jobs.push_back(std::move(*read));
      }
      if (!error) continue;
      r.unread.push_back(UnreadRow{Value(sqlite3_value_dup(sqlite3_column_value(raw, 1))),
                                   Value(sqlite3_value_dup(sqlite3_column_value(raw, 0))),
                                   Value(sqlite3_value_dup(sqlite3_column_value(raw, 2)))});
      if (!r.unread.back().id || !r.unread.back().json || !r.unread.back().updated_at) throw std::bad_alloc();
      r.errors.push_back(std::move(*error));
    }
    if (rc != SQLITE_DONE) r.error = sqlite_error(db);
    return r;
  });
  if (rows.error) return fail(std::move(*rows.error));

  std::vector<DownloadJob> jobs = std::move(rows.jobs);
  for (DownloadJob& job : jobs) correct_loaded_job(job);
  std::vector<UnreadRow> unread = std::move(rows.unread);
  StoreNotice skipped{StoreNotice::Kind::JobRowsSkipped, {}, {}, 0};
  // One bad row must not stop every later start: it is skipped and kept in the table,
  // and in every new database that replaces this one.
  for (const std::string& error : rows.errors) {
    store_logger()->warn("skipping corrupt job row error=\"{}\"", error);
    if (skipped.rows++ == 0) skipped.error = error;
  }
  locked(c, kJobsLock, [&](sqlite3*) {
    c.unread_rows = std::move(unread);
    return 0;
  });
  if (skipped.rows > 0) add_store_notice(store, std::move(skipped));
  return jobs;
}

}  // namespace wendrill
