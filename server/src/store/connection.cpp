/*
 * Opens the store's SQLite connections, writable with the schema in place or read-only, and
 * supplies the steps the store builds on: upserts, folding the log, and a record of the files a
 * connection holds. SQLite failures become StoreError values that tell damage apart from other
 * trouble. The connection's mutex guards the handle and the file record, while write outcomes and
 * notices sit under health_mutex, so they can be noted without the connection lock.
 */
#include "store/connection.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <cstdlib>

#include "base/log.h"
#include "store/file_follow.h"

namespace wendrill {
namespace store_detail {

using wendrill_core::fail;

namespace {

// SQLITE_OPEN_NOMUTEX leaves out SQLite's own lock on the connection, so calls on one handle must
// be serialized by Connection::mutex.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// 0x2 (read-write) + 0x4 (create) + 0x40 (URI) + 0x8000 (no mutex) = 0x8046; a change to the set
// stops the build here.
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;

// Run at every writable open, hence IF NOT EXISTS. WAL mode stays with the file, but foreign_keys
// holds for one connection and must be set each time. The CHECK keeps settings to a single row.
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
    " updated_at INTEGER NOT NULL,"
    " output_device INTEGER,"
    " output_inode INTEGER"
    ");";

// Stores made before jobs kept their output file's identity get its columns; their rows
// read as none there.
constexpr const char* kHasOutputColumns = "SELECT 1 FROM pragma_table_info('jobs') WHERE name = 'output_device'";
// One transaction, so both columns appear or neither: kHasOutputColumns looks for output_device
// alone and would take a half-done change for a complete one.
constexpr const char* kAddOutputColumns =
    "BEGIN;"
    "ALTER TABLE jobs ADD COLUMN output_device INTEGER;"
    "ALTER TABLE jobs ADD COLUMN output_inode INTEGER;"
    "COMMIT;";

constexpr const char* kUpsertSettings =
    "INSERT INTO settings (id, json) VALUES (1, ?1) "
    "ON CONFLICT(id) DO UPDATE SET json = excluded.json";
constexpr const char* kUpsertJob =
    "INSERT INTO jobs (id, json, updated_at, output_device, output_inode) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(id) DO UPDATE SET json = excluded.json, updated_at = excluded.updated_at, "
    "output_device = excluded.output_device, output_inode = excluded.output_inode";

// Rows hold links with tokens and request headers: a new file is created private. Any
// failure here is left to SQLite's own open, which reports it in its words.
void create_private_file(const std::string& path) {
  // O_EXCL makes this fail on an existing file, whose mode and contents stay as they are. SQLite
  // gives the -wal and -shm the permissions of the database file, so 0600 covers them too.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

bool has_output_columns(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  // A failed query counts as "no columns": the ALTER is then tried, and its own failure gets
  // logged.
  if (sqlite3_prepare_v2(db, kHasOutputColumns, -1, &raw, nullptr) != SQLITE_OK) return false;
  Statement stmt(raw);
  return sqlite3_step(raw) == SQLITE_ROW;
}

// A store that cannot be written (read-only) keeps its old columns: its rows still load,
// and its writes fail as every write there does.
void add_output_columns(sqlite3* db) {
  if (has_output_columns(db)) return;
  if (sqlite3_exec(db, kAddOutputColumns, nullptr, nullptr, nullptr) != SQLITE_OK) {
    // Logged before the ROLLBACK, which would replace the connection's error message. sqlite3_exec
    // stops at the first failing statement, so a failed ALTER leaves the transaction open, and
    // later writes would land in it uncommitted.
    store_logger()->warn("cannot add the output columns to the jobs table error=\"{}\"", sqlite3_errmsg(db));
    (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// SQLite's integers are signed: the identity's bits are kept as they are.
int bind_identity_part(sqlite3_stmt* stmt, int index, const std::optional<std::uint64_t>& value) {
  if (!value) return sqlite3_bind_null(stmt, index);
  // For example 2^64-1 is stored as -1, and casting that back to unsigned gives 2^64-1 again.
  return sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(*value));
}

}  // namespace

[[noreturn]] void fatal_stop(const char* lock_text) noexcept {
  std::fprintf(stderr, "fatal: %s\n", lock_text);
  std::fflush(stderr);
  std::abort();
}

bool is_damage(int extended_code) {
  // The low byte is the primary code: 779 (SQLITE_CORRUPT_INDEX) & 0xff = 11, SQLITE_CORRUPT. A
  // short read is matched by its full code, because its primary, SQLITE_IOERR, also covers
  // ordinary disk failures.
  const int primary = extended_code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || extended_code == SQLITE_IOERR_SHORT_READ;
}

// Reads the connection's latest error, so call it before anything else is done with `db`.
StoreError sqlite_error(sqlite3* db) { return StoreError{sqlite3_errmsg(db), is_damage(sqlite3_extended_errcode(db))}; }

int bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  // SQLITE_STATIC makes no copy: the text must stay alive and unchanged until the statement is
  // finished with it.
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::shared_ptr<spdlog::logger> store_logger() {
  if (auto logger = spdlog::get("wendrill::store")) return logger;
  // The clone shares the default logger's sinks but is not registered, so each call makes a new
  // one until a logger of that name is.
  return spdlog::default_logger()->clone("wendrill::store");
}

std::string sqlite_path(const std::string& path) {
  // "file:x" becomes "./file:x", a plain file name to SQLite; a path starting with '/' cannot be
  // read as a URI.
  if (!path.empty() && path.front() == '/') return path;
  return "./" + path;
}

std::optional<StoreError> upsert_job(sqlite3* db, const JobRow& row) {
  return run_write(db, kUpsertJob, [&](sqlite3_stmt* s) {
    // Each bind runs only if those before it worked, so rc keeps the first failure. A job without
    // an output identity gets NULL in both columns.
    int rc = bind_text(s, 1, row.id);
    if (rc == SQLITE_OK) rc = bind_text(s, 2, row.text);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 3, row.updated_at);
    const auto& out = row.output;
    if (rc == SQLITE_OK) rc = bind_identity_part(s, 4, out ? std::optional(out->device) : std::nullopt);
    if (rc == SQLITE_OK) rc = bind_identity_part(s, 5, out ? std::optional(out->inode) : std::nullopt);
    return rc;
  });
}

OpenedFiles files_of(sqlite3* db, const std::string& file) {
  OpenedFiles files;
  const auto log_size = open_log_size(db);
  files.has_log = log_size.has_value();
  if (files.has_log) {
    // Another client may be appending to the log while it is looked at: a few looks.
    for (int look = 0; look < 3 && !files.wal; ++look) {
      struct stat st {};
      const std::string wal = file + "-wal";
      if (::stat(wal.c_str(), &st) != 0) break;
      // Equal sizes are the evidence that the log at the path is the one held open. An append
      // between the two calls makes them differ, hence another look; after three misses wal stays
      // empty.
      if (open_log_size(db) == std::optional<std::int64_t>(st.st_size)) files.wal = FileId{st.st_dev, st.st_ino};
    }
  }
  files.shm = file_id(file + "-shm");
  files.mark = fold_mark(db);
  files.head = read_head(db);
  note_print(db, files);
  return files;
}

void note_print(sqlite3* db, OpenedFiles& files) {
  // The fold mark is taken on both sides of the file read; the print survives only if both agree
  // and show no fold under way.
  const auto before = fold_mark(db);
  files.print = file_print(db);
  files.print_mark = fold_mark(db);
  // A fold elsewhere while the file was read leaves nothing to compare with.
  if (!before || before != files.print_mark || before->folding()) files.print.reset();
}

StoreResult<sqlite3*> open_database(const std::string& file, bool create) {
  if (create) create_private_file(file);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, create ? kOpenFlags : kOpenFlags & ~SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that carries the message and must be closed; it
    // is null only when SQLite could not allocate one.
    StoreError err = db == nullptr ? StoreError{sqlite3_errstr(rc), is_damage(rc)} : sqlite_error(db);
    err.unopenable = (rc & 0xff) == SQLITE_CANTOPEN;
    sqlite3_close_v2(db);
    return fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  // Set before the schema runs, so those statements too wait up to 5 s for another client's lock
  // instead of failing at once.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  char* message = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    const int code = sqlite3_extended_errcode(db);
    // The message is copied into the error before sqlite3_free, and the code was read before the
    // close, since both belong to SQLite.
    StoreError err{message ? message : sqlite3_errmsg(db), is_damage(code)};
    // A folder at the path opens, and fails at its first read.
    err.unopenable = (code & 0xff) == SQLITE_CANTOPEN;
    sqlite3_free(message);
    sqlite3_close_v2(db);
    return fail(std::move(err));
  }
  add_output_columns(db);
  return db;
}

namespace {

// A path as a URI's path: every byte but the unreserved ones and '/' percent-encoded.
std::string uri_path(const std::string& path) {
  // A raw '?' would start the URI's query and '#' its fragment. "a b?" becomes "a%20b%3F": '?' is
  // 0x3F, high half 3, low half F.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char ch : path) {
    if (std::isalnum(ch) || ch == '/' || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0xf];
    }
  }
  return out;
}

StoreResult<sqlite3*> open_with_uri(const std::string& uri) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    StoreError err = db == nullptr ? StoreError{sqlite3_errstr(rc), is_damage(rc)} : sqlite_error(db);
    sqlite3_close_v2(db);
    return fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The first read tells whether SQLite can read the file this way.
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) != SQLITE_OK) {
    StoreError err = sqlite_error(db);
    sqlite3_close_v2(db);
    return fail(std::move(err));
  }
  return db;
}

}  // namespace

StoreResult<sqlite3*> open_database_read_only(const std::string& file) {
  const std::string absolute = std::filesystem::absolute(file).lexically_normal().string();
  // With a -wal and -shm that can be read, SQLite reads them; without them, in a folder where
  // they cannot be made, the file alone holds what the last end folded into it.
  auto db = open_with_uri("file:" + uri_path(absolute) + "?mode=ro");
  if (db) return db;
  // Comes second because immutable=1 makes SQLite ignore a log as well as skip locking. If this
  // fails too, its error is the one returned.
  return open_with_uri("file:" + uri_path(absolute) + "?immutable=1");
}

bool folder_read_only(const std::string& file) {
  std::filesystem::path folder = std::filesystem::path(file).parent_path();
  if (folder.empty()) folder = ".";
  // errno is read only after access() has failed. A missing folder gives ENOENT and so answers
  // false: it is not read-only, just not there.
  return ::access(folder.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES || errno == EPERM);
}

std::optional<StoreError> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite_error(db);
  return std::nullopt;
}

std::optional<StoreError> upsert_settings(sqlite3* db, const std::string& text) {
  return run_write(db, kUpsertSettings, [&](sqlite3_stmt* s) { return bind_text(s, 1, text); });
}

StoreResult<void> note_write(Store::Connection& c, std::optional<StoreError> err) {
  bool recovered = false;
  bool started_failing = false;
  {
    // Only the turning points are logged, after the lock is released: three failures and a success
    // give one warning and one info line, the later failures just replacing the stored message.
    std::lock_guard lock(c.health_mutex);
    if (err) {
      started_failing = !c.write_problem.has_value();
      c.write_problem = err->message;
    } else {
      recovered = c.write_problem.has_value();
      c.write_problem.reset();
    }
  }
  if (started_failing) {
    store_logger()->warn(
        wendrill_core::with_fields("database writes fail; changes are refused until one works", "error", err->message));
  }
  if (recovered) store_logger()->info("database is writable again");
  if (err) return fail(std::move(*err));
  return {};
}

void add_notice(Store::Connection& c, StoreNotice notice) {
  std::lock_guard lock(c.health_mutex);
  // Notices of this kind pile up, one per event; for the others a new notice replaces the earlier
  // one of its kind.
  if (notice.kind != StoreNotice::Kind::SetAsideWhileRunning) {
    std::erase_if(c.notices, [&](const StoreNotice& n) { return n.kind == notice.kind; });
  }
  c.notices.push_back(std::move(notice));
}

std::optional<StoreError> fold_log(sqlite3* db, int mode) {
  // In passive mode SQLITE_OK can still leave frames in the log that a reader holds back; the null
  // arguments mean the counts are not asked for.
  if (sqlite3_wal_checkpoint_v2(db, nullptr, mode, nullptr, nullptr) != SQLITE_OK) return sqlite_error(db);
  return std::nullopt;
}

void close_left_behind(sqlite3* db) {
  if (db == nullptr) return;
  // Closing the last connection normally folds the log and deletes it. This flag stops the
  // deletion, and NO_CKPT_ON_CLOSE, where SQLite's header defines it, the fold.
  int keep = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
#ifdef SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
#endif
  sqlite3_close_v2(db);
}

}  // namespace store_detail

Store::Connection::~Connection() {
  // The checkpoint thread works on this connection, so it has to end before the handle is closed.
  // A null db is fine: sqlite3_close_v2 ignores it.
  store_detail::stop_checkpoints(*this);
  sqlite3_close_v2(db);
}

}  // namespace wendrill
