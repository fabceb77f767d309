#include "store/store.h"

#include "store/current_job_save.h"
#include "store/store_health.h"

#include <sqlite3.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "base/log.h"
#include "engine/job_status.h"
#include "json/utf8.h"

namespace wendrill {

using wendrill_core::DownloadJob;
using wendrill_core::fail;

// Which file a path names: a database replaced at its path has another one.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The database file and its -wal and -shm as one connection opened them.
struct OpenedFiles {
  std::optional<FileId> db, wal, shm;  // none: not known, nothing is compared
};

struct Store::Connection {
  std::mutex mutex;
  sqlite3* db = nullptr;                // GUARDED_BY mutex; none while a lost database has no successor yet
  const std::string file;               // the path as SQLite is given it
  OpenedFiles opened;                   // GUARDED_BY mutex
  std::optional<std::string> settings;  // GUARDED_BY mutex; the row last read or written
  JobSource jobs;                       // GUARDED_BY mutex

  // The last write's failure while no write has worked since (GUARDED_BY health_mutex).
  // A lock of its own, so a reader never waits for a statement.
  std::mutex health_mutex;
  std::optional<std::string> write_problem;
  std::optional<std::filesystem::path> set_aside;  // GUARDED_BY health_mutex

  Connection(sqlite3* handle, std::string path, OpenedFiles files) : db(handle), file(std::move(path)), opened(files) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { sqlite3_close_v2(db); }
};

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS settings ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " json TEXT NOT NULL"
    ");"
    "CREATE TABLE IF NOT EXISTS jobs ("
    " id TEXT PRIMARY KEY,"
    " json TEXT NOT NULL,"
    " updated_at INTEGER NOT NULL"
    ");";

constexpr const char* kSelectSettings = "SELECT json FROM settings WHERE id = 1";
constexpr const char* kUpsertSettings =
    "INSERT INTO settings (id, json) VALUES (1, ?1) "
    "ON CONFLICT(id) DO UPDATE SET json = excluded.json";
constexpr const char* kUpsertJob =
    "INSERT INTO jobs (id, json, updated_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(id) DO UPDATE SET json = excluded.json, updated_at = excluded.updated_at";
constexpr const char* kDeleteJob = "DELETE FROM jobs WHERE id = ?1";
constexpr const char* kSelectJobs = "SELECT json FROM jobs ORDER BY updated_at DESC";
// A write that changes nothing: it fails wherever any write would (a read-only file).
constexpr const char* kProbeWrite = "DELETE FROM jobs WHERE 0";

constexpr const char* kJobsLock = "jobs db lock";
constexpr const char* kSettingsLock = "settings db lock";

[[noreturn]] void fatal_stop(const char* lock_text) noexcept {
  std::fprintf(stderr, "fatal: %s\n", lock_text);
  std::fflush(stderr);
  std::abort();
}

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
// permission or a full disk: start-up sets such a file aside.
bool is_damage(int extended_code) {
  const int primary = extended_code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || extended_code == SQLITE_IOERR_SHORT_READ;
}

StoreError sqlite_error(sqlite3* db) { return StoreError{sqlite3_errmsg(db), is_damage(sqlite3_extended_errcode(db))}; }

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

int bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

constexpr const char* kNotText = "the json column does not hold text";
constexpr const char* kNotUtf8 = "the json column does not hold valid UTF-8";
constexpr const char* kNotOpen = "the database is not open";

// Column 0 of the current row; none when the value is not text (a BLOB).
std::optional<std::string> column_text(sqlite3_stmt* stmt) {
  if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  const int size = sqlite3_column_bytes(stmt, 0);
  return std::string(bytes ? bytes : "", static_cast<std::size_t>(size));
}

std::shared_ptr<spdlog::logger> store_logger() {
  if (auto logger = spdlog::get("wendrill::store")) return logger;
  return spdlog::default_logger()->clone("wendrill::store");
}

// SQLite is opened with URI names on; a relative path must never be taken for one.
std::string sqlite_path(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  return "./" + path;
}

// Rows hold links with tokens and request headers: a new file is created private. Any
// failure here is left to SQLite's own open, which reports it in its words.
void create_private_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// A job row's values, made before the lock is taken where the caller can.
struct JobRow {
  explicit JobRow(const DownloadJob& job)
      : id(job.id.to_string()), text(wendrill_core::write_job_json(job)), updated_at(job.updated_at) {}
  std::string id;
  std::string text;
  std::int64_t updated_at;
};

// The job upsert; called under the lock.
std::optional<StoreError> upsert_job(sqlite3* db, const JobRow& row) {
  return run_write(db, kUpsertJob, [&](sqlite3_stmt* s) {
    int rc = bind_text(s, 1, row.id);
    if (rc == SQLITE_OK) rc = bind_text(s, 2, row.text);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 3, row.updated_at);
    return rc;
  });
}

// The file at `file` now; none when it cannot be looked at.
std::optional<FileId> file_id(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

OpenedFiles files_of(const std::string& file) {
  return OpenedFiles{file_id(file), file_id(file + "-wal"), file_id(file + "-shm")};
}

// Opens `file` as the store's connection: the flags, result codes, busy timeout and schema.
StoreResult<sqlite3*> open_database(const std::string& file) {
  create_private_file(file);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    StoreError err = db == nullptr ? StoreError{sqlite3_errstr(rc), is_damage(rc)} : sqlite_error(db);
    sqlite3_close_v2(db);
    return fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  char* message = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    StoreError err{message ? message : sqlite3_errmsg(db), is_damage(sqlite3_extended_errcode(db))};
    sqlite3_free(message);
    sqlite3_close_v2(db);
    return fail(std::move(err));
  }
  return db;
}

std::optional<StoreError> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite_error(db);
  return std::nullopt;
}

std::optional<StoreError> upsert_settings(sqlite3* db, const std::string& text) {
  return run_write(db, kUpsertSettings, [&](sqlite3_stmt* s) { return bind_text(s, 1, text); });
}

// What following the database file did, told once the lock is released.
struct Followed {
  bool lost = false;                     // the open database was gone or replaced at its path
  std::optional<std::size_t> rewritten;  // jobs written into a new database
  std::optional<StoreError> error;
};

// Writes what the lost database held into a new one, in one transaction: the settings row
// as last read or written and every job as it is now.
std::optional<StoreError> refill(sqlite3* db, Store::Connection& c, std::size_t& jobs) {
  if (auto err = exec(db, "BEGIN IMMEDIATE")) return err;
  std::optional<StoreError> err;
  if (c.settings) err = upsert_settings(db, *c.settings);
  if (!err && c.jobs) {
    for (const auto& job : c.jobs()) {
      if ((err = upsert_job(db, JobRow(job)))) break;
      ++jobs;
    }
  }
  if (!err) err = exec(db, "COMMIT");
  if (err) (void)exec(db, "ROLLBACK");
  return err;
}

// Under the lock, before every write. Writes into a database file that was deleted or
// replaced at its path go where the next start never looks: a new database is made at the
// path first, with the settings and every job in it.
Followed follow_database_file(Store::Connection& c) {
  Followed f;
  if (c.db != nullptr) {
    if (!c.opened.db) return f;
    struct stat st {};
    if (::stat(c.file.c_str(), &st) == 0) {
      if (FileId{st.st_dev, st.st_ino} == *c.opened.db) return f;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return f;  // cannot tell; the open file stays the best guess
    }
    f.lost = true;
    // SQLite leaves the log of a moved database where it was; a new database at the path
    // would read its pages as its own. The lost one's -wal and -shm go, never a newcomer's.
    sqlite3_close_v2(c.db);
    c.db = nullptr;
    const std::pair<const char*, std::optional<FileId>> companions[] = {{"-wal", c.opened.wal}, {"-shm", c.opened.shm}};
    for (const auto& [suffix, id] : companions) {
      const std::string name = c.file + suffix;
      if (id && file_id(name) == id) ::unlink(name.c_str());
    }
  }
  const std::filesystem::path folder = std::filesystem::path(c.file).parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      f.error = StoreError{ec.message()};
      return f;
    }
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  auto db = open_database(c.file);
  if (!db) {
    f.error = std::move(db.error());
    return f;
  }
  std::size_t jobs = 0;
  if (auto err = refill(*db, c, jobs)) {
    sqlite3_close_v2(*db);
    f.error = std::move(err);
    return f;
  }
  c.db = *db;
  c.opened = files_of(c.file);
  f.rewritten = jobs;
  return f;
}

// Keeps the outcome of a write for store_write_problem, and says when writing works again
// after a failure.
StoreResult<void> note_write(Store::Connection& c, std::optional<StoreError> err) {
  bool recovered = false;
  {
    std::lock_guard lock(c.health_mutex);
    if (err) {
      c.write_problem = err->message;
    } else {
      recovered = c.write_problem.has_value();
      c.write_problem.reset();
    }
  }
  if (recovered) store_logger()->info("database is writable again");
  if (err) return fail(std::move(*err));
  return {};
}

// Runs a write with the connection locked, once the database file has been followed.
template <class F>
std::optional<StoreError> locked_write(Store::Connection& c, const char* lock_text, F&& body) {
  Followed followed;
  auto err = locked(c, lock_text, [&](sqlite3*) -> std::optional<StoreError> {
    followed = follow_database_file(c);
    if (followed.error) return followed.error;
    return body(c.db);
  });
  if (followed.lost) {
    store_logger()->warn(wendrill_core::with_fields(
        "database file is gone or replaced; writing the settings and every job into a new one", "path", c.file));
  }
  if (followed.rewritten) {
    store_logger()->info(
        wendrill_core::with_fields("new database written", "path", c.file, "jobs", *followed.rewritten));
  }
  return err;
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

StoreResult<Store> open_store(const std::filesystem::path& path) {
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
  auto db = open_database(file);
  if (!db) return fail(std::move(db.error()));
  const OpenedFiles files = files_of(file);
  return Store(std::make_shared<Store::Connection>(*db, std::move(file), files));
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
    // What a new database gets should this one be lost.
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

StoreResult<void> delete_job_row(const Store& store, const wendrill_core::Uuid& id) {
  const std::string text = id.to_string();
  auto err = locked_write(store.connection(), kJobsLock, [&](sqlite3* db) {
    return run_write(db, kDeleteJob, [&](sqlite3_stmt* s) { return bind_text(s, 1, text); });
  });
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

StoreResult<void> check_store_writable(const Store& store) {
  auto err = locked_write(store.connection(), kJobsLock, [](sqlite3* db) {
    return run_write(db, kProbeWrite, [](sqlite3_stmt*) { return SQLITE_OK; });
  });
  return note_write(store.connection(), std::move(err));
}

std::optional<std::string> store_write_problem(const Store& store) {
  std::lock_guard lock(store.connection().health_mutex);
  return store.connection().write_problem;
}

void note_set_aside(const Store& store, std::filesystem::path set_aside) {
  std::lock_guard lock(store.connection().health_mutex);
  store.connection().set_aside = std::move(set_aside);
}

std::optional<std::filesystem::path> set_aside_at_start(const Store& store) {
  std::lock_guard lock(store.connection().health_mutex);
  return store.connection().set_aside;
}

namespace {

// Renames without replacing anything there: false with EEXIST when the name is taken.
bool rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails on a taken name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  return ::unlink(from.c_str()) == 0;
}

StoreError os_error(int code) { return StoreError{std::system_category().message(code)}; }

}  // namespace

StoreResult<std::filesystem::path> set_aside_database(const std::filesystem::path& path, std::int64_t unix_time) {
  const std::string from = path.native();
  const std::string base = from + ".broken-" + std::to_string(unix_time);
  std::string to = base;
  for (int n = 2; !rename_no_replace(from, to); ++n) {
    if (errno != EEXIST || n > 1000) return fail(os_error(errno));
    to = base + "-" + std::to_string(n);
  }
  // A log left at the path would be read into the next database there: it goes too, or
  // start-up must not go on.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = from + suffix;
    if (::access(companion.c_str(), F_OK) != 0) continue;
    if (!rename_no_replace(companion, to + suffix)) return fail(os_error(errno));
  }
  return std::filesystem::path(to);
}

StoreResult<std::vector<DownloadJob>> load_jobs(const Store& store) {
  struct Rows {
    std::vector<std::optional<std::string>> texts;  // none: the value is not text
    std::optional<StoreError> error;
  };
  Rows rows = locked(store.connection(), kJobsLock, [](sqlite3* db) {
    Rows r;
    if (db == nullptr) {
      r.error = StoreError{kNotOpen};
      return r;
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, kSelectJobs, -1, &raw, nullptr) != SQLITE_OK) {
      r.error = sqlite_error(db);
      return r;
    }
    Statement stmt(raw);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      r.texts.push_back(column_text(raw));
    }
    if (rc != SQLITE_DONE) r.error = sqlite_error(db);
    return r;
  });
  if (rows.error) return fail(std::move(*rows.error));

  std::vector<DownloadJob> jobs;
  jobs.reserve(rows.texts.size());
  for (const auto& text : rows.texts) {
    // One bad row must not stop every later start: it is skipped and kept in the table.
    if (!text) {
      store_logger()->warn("skipping corrupt job row error=\"{}\"", kNotText);
      continue;
    }
    if (!wendrill_core::json::is_valid_utf8(*text)) {
      store_logger()->warn("skipping corrupt job row error=\"{}\"", kNotUtf8);
      continue;
    }
    auto job = wendrill_core::job_from_json(*text);
    if (!job) {
      store_logger()->warn("skipping corrupt job row error=\"{}\"", job.error().message());
      continue;
    }
    correct_loaded_job(*job);
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

}  // namespace wendrill
