#include "store/file_rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/log.h"
#include "base/unix_time.h"
#include "engine/job_entry.h"

namespace wendrill {
namespace store_detail {

using wendrill_core::fail;

namespace {

constexpr const char* kCannotLook = "the database file cannot be looked at";
constexpr const char* kNewFileTaken = "the new database file was removed or replaced before it was opened";
constexpr const char* kNewFileInfix = ".new-";

// Renames without replacing anything there: false with EEXIST when the name is taken.
bool rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails on a taken name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  return ::unlink(from.c_str()) == 0;
}

StoreError os_error(int code) { return StoreError{std::system_category().message(code)}; }

void remove_database_files(const std::string& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((file + suffix).c_str());
}

void at_moment(Store::Connection& c, StoreMoment moment) {
  if (c.at_moment) c.at_moment(moment);
}

std::optional<StoreError> keep_unread_row(sqlite3* db, const UnreadRow& row) {
  return run_write(db, "INSERT OR REPLACE INTO jobs (id, json, updated_at) VALUES (?1, ?2, ?3)", [&](sqlite3_stmt* s) {
    int rc = sqlite3_bind_value(s, 1, row.id.get());
    if (rc == SQLITE_OK) rc = sqlite3_bind_value(s, 2, row.json.get());
    if (rc == SQLITE_OK) rc = sqlite3_bind_value(s, 3, row.updated_at.get());
    return rc;
  });
}

// Writes what the lost database held into a new one, in one transaction: the settings row
// as last read or written, the job rows start-up could not read, as they were, and every
// job as it is now.
std::optional<StoreError> refill(sqlite3* db, Store::Connection& c, Followed& f, std::size_t& jobs) {
  if (auto err = exec(db, "BEGIN IMMEDIATE")) return err;
  std::optional<StoreError> err;
  if (c.settings) err = upsert_settings(db, *c.settings);
  for (const UnreadRow& row : c.unread_rows) {
    if (err) break;
    // A row the new table refuses (a table made otherwise) still has its copy in the old file.
    if (keep_unread_row(db, row)) ++f.unread_dropped;
  }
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

// The old file's -wal and -shm at the path, and never a newcomer's, go: a new database
// there would read their pages as its own.
void remove_own_companions(const Store::Connection& c) {
  const std::pair<const char*, std::optional<FileId>> companions[] = {{"-wal", c.opened.wal}, {"-shm", c.opened.shm}};
  for (const auto& [suffix, id] : companions) {
    const std::string name = c.file + suffix;
    if (id && file_id(name) == id) ::unlink(name.c_str());
  }
}

std::optional<StoreError> make_folder_of(const std::string& file) {
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  std::error_code ec;
  if (folder.empty() || std::filesystem::exists(folder, ec)) return std::nullopt;
  std::filesystem::create_directories(folder, ec);
  if (ec) return StoreError{ec.message()};
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  return std::nullopt;
}

// A whole database beside the path, holding the settings and every job, with nothing left in
// its log: renamed into place, it is complete from the first moment. Gives its path.
StoreResult<std::string> build_replacement(Store::Connection& c, Followed& f, std::size_t& jobs) {
  const std::string temp = c.file + kNewFileInfix + std::to_string(::getpid());
  remove_database_files(temp);  // what a failure in the middle of this left
  auto db = open_database(temp);
  if (!db) return fail(std::move(db.error()));
  auto err = refill(*db, c, f, jobs);
  if (!err) err = fold_log(*db, SQLITE_CHECKPOINT_TRUNCATE);
  sqlite3_close_v2(*db);
  if (err) {
    remove_database_files(temp);
    return fail(std::move(*err));
  }
  for (const char* suffix : {"-wal", "-shm"}) ::unlink((temp + suffix).c_str());  // emptied
  return temp;
}

// Opens the database just renamed to the path, and makes sure it is that file: one deleted
// or replaced meanwhile is never taken for it, nor made anew empty.
StoreResult<sqlite3*> open_built(Store::Connection& c, const FileId& built) {
  auto db = open_database(c.file, /*create=*/false);
  if (!db) return fail(std::move(db.error()));
  if (database_moved(*db) != std::optional<bool>(false) || file_id(c.file) != built) {
    close_left_behind(*db);
    return fail(StoreError{kNewFileTaken});
  }
  return *db;
}

// Another database put in place is used: the rows it holds stay beside ours. Null when
// SQLite cannot read it: the caller sets it aside then.
StoreResult<sqlite3*> take_in_replacement(Store::Connection& c, Followed& f, std::size_t& jobs) {
  auto db = open_database(c.file);
  if (db && database_moved(*db) != std::optional<bool>(false)) {
    close_left_behind(*db);
    return fail(StoreError{kNewFileTaken});
  }
  if (!db && !db.error().damaged) return fail(std::move(db.error()));
  if (!db) return static_cast<sqlite3*>(nullptr);
  if (auto err = refill(*db, c, f, jobs)) {
    sqlite3_close_v2(*db);
    return fail(std::move(*err));
  }
  return *db;
}

// Builds a new database beside the path, sets aside what is there (unless it is gone) and
// renames the new one into place. Its connection.
StoreResult<sqlite3*> put_new_in_place(Store::Connection& c, Loss loss, Followed& f, std::size_t& jobs) {
  if (auto err = make_folder_of(c.file)) return fail(std::move(*err));
  auto built = build_replacement(c, f, jobs);
  if (!built) return fail(std::move(built.error()));
  const auto built_id = file_id(*built);
  at_moment(c, StoreMoment::NewFileBuilt);
  if (loss != Loss::Gone) {
    auto aside = set_aside_database(c.file, wendrill_core::unix_now());
    if (!aside && file_id(c.file)) {
      remove_database_files(*built);
      return fail(std::move(aside.error()));
    }
    // Gone meanwhile: nothing to set aside, the new file takes the path all the same.
    if (aside) f.set_aside = std::move(*aside);
  }
  if (!built_id || !rename_no_replace(*built, c.file)) {
    StoreError err = os_error(errno);
    remove_database_files(*built);
    return fail(std::move(err));
  }
  at_moment(c, StoreMoment::NewFileInPlace);
  // Should this fail, the next write finds what is at the path and follows it.
  return open_built(c, *built_id);
}

// The file at the path is still the store's, its index is not: the old connection's folds
// are unseen by the clients of the new index. It is closed without folding its log and the
// file opened again, which reads in the -wal at the path. When that -wal is not the one the
// old connection wrote either (removed by a client that took itself for the last one, after
// it folded it, or by hand), the settings and every job are written in once more.
Followed reopen(Store::Connection& c, Followed& f) {
  const bool log_kept = c.opened.wal && file_id(c.file + "-wal") == c.opened.wal;
  auto db = open_database(c.file, /*create=*/false);
  if (db && database_moved(*db) != std::optional<bool>(false)) {
    close_left_behind(*db);
    db = fail(StoreError{kNewFileTaken});
  }
  if (!db) {
    f.error = std::move(db.error());
    return f;
  }
  std::size_t jobs = 0;
  if (!log_kept) {
    if (auto err = refill(*db, c, f, jobs)) {
      close_left_behind(*db);
      f.error = std::move(*err);
      return f;
    }
    f.rewritten = jobs;
  }
  close_left_behind(c.db);
  c.db = *db;
  c.opened = files_of(c.db, c.file);
  c.reported.reset();
  return f;
}

}  // namespace

Followed recover(Store::Connection& c, Loss loss, std::string reason) {
  Followed f;
  f.loss = loss;
  f.reason = std::move(reason);
  f.first_report = c.reported != loss;
  c.reported = loss;
  if (loss == Loss::NotOpen) {
    f.error = c.unopened.value_or(StoreError{kNotOpen});
    return f;
  }
  if (loss == Loss::Unknown) {
    f.error = StoreError{kCannotLook};
    return f;
  }
  sqlite3* const old = c.db;
  if (loss == Loss::IndexLost) return reopen(c, f);
  // Wherever the old file went, or when it is still here without its log, it gets what its
  // log holds; a file damaged in place is left as it was found.
  const bool damaged_in_place = loss == Loss::CutShort || loss == Loss::Overwritten || loss == Loss::Damaged;
  if (!damaged_in_place) (void)fold_log(old, SQLITE_CHECKPOINT_PASSIVE);
  if (loss == Loss::Gone || loss == Loss::Replaced || loss == Loss::NotADatabase) remove_own_companions(c);

  std::size_t jobs = 0;
  sqlite3* fresh = nullptr;
  if (loss == Loss::Replaced) {
    auto taken = take_in_replacement(c, f, jobs);
    if (!taken) {
      f.error = std::move(taken.error());
      return f;
    }
    fresh = *taken;
    if (fresh == nullptr) f.loss = loss = Loss::NotADatabase;  // a file that SQLite cannot read is set aside
  }
  if (fresh == nullptr) {
    auto placed = put_new_in_place(c, loss, f, jobs);
    if (!placed) {
      f.error = std::move(placed.error());
      return f;
    }
    fresh = *placed;
  }
  close_left_behind(old);
  c.db = fresh;
  c.opened = files_of(c.db, c.file);
  c.reported.reset();
  f.rewritten = jobs;
  f.hook = c.on_new_file;
  return f;
}

void remove_unfinished_rebuilds(const std::string& file) {
  const std::filesystem::path path(file);
  const std::string prefix = path.filename().string() + kNewFileInfix;
  std::error_code ec;
  std::filesystem::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string pid = name.substr(prefix.size());
    for (const char* suffix : {"-wal", "-shm"}) {
      if (pid.ends_with(suffix)) pid.resize(pid.size() - std::string_view(suffix).size());
    }
    // Only what no running program is still writing: its own, or a dead one's.
    char* end_of_pid = nullptr;
    const long n = std::strtol(pid.c_str(), &end_of_pid, 10);
    if (pid.empty() || *end_of_pid != '\0' || n <= 0) continue;
    if (n != ::getpid() && !(::kill(static_cast<pid_t>(n), 0) != 0 && errno == ESRCH)) continue;
    if (std::filesystem::remove(it->path(), ec)) {
      store_logger()->info(
          wendrill_core::with_fields("removed what an unfinished new database left", "path", it->path().string()));
    }
    ec.clear();
  }
}

}  // namespace store_detail

using namespace store_detail;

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

}  // namespace wendrill
