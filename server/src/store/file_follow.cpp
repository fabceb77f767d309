#include "store/file_follow.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "engine/job_entry.h"

namespace wendrill {
namespace store_detail {

using wendrill_core::fail;

namespace {

constexpr const char* kClosed = "the database is closed: the program is ending";
// Follows within one write: a file that keeps changing under the store fails the write.
constexpr int kFollowAttempts = 3;
constexpr const char* kKeptChanging = "the database file kept changing while it was written";
constexpr const char* kCannotLook = "the database file cannot be looked at";
constexpr const char* kNewFileTaken = "the new database file was removed or replaced before it was opened";
constexpr const char* kNewFileInfix = ".new-";
constexpr const char* kWrittenWhileFolded = "something else wrote it while the log was folded into it";

// Copies what the log holds into the database file.
std::optional<StoreError> fold_log(sqlite3* db, int mode) {
  if (sqlite3_wal_checkpoint_v2(db, nullptr, mode, nullptr, nullptr) != SQLITE_OK) return sqlite_error(db);
  return std::nullopt;
}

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

// SQLite writes the database file only when it folds the log into it, and a fold moves the
// mark in the shared index. A file that changed while no fold ran, that went back to an
// older state, that lost its header or is shorter than its header says was changed by
// something else. Takes in what SQLite changed.
std::optional<Loss> changed_in_place(Store::Connection& c, bool whole_file) {
  const auto before = fold_mark(c.db);
  const auto head = read_head(c.db);
  const auto after = fold_mark(c.db);
  if (!head) return Loss::Unknown;
  const std::optional<FileHead>& seen = c.opened.head;
  const bool folding = !before || !after || *before != *after || after->folding();
  const bool someone_folded = folding || before != c.opened.mark;
  if (!head->is_database()) {
    // A new database stays empty until its first fold.
    const bool still_empty = head->size == 0 && seen && !seen->is_database();
    if (!still_empty)
      return head->size < static_cast<std::int64_t>(head->bytes.size()) ? Loss::CutShort : Loss::Overwritten;
  } else {
    if (!folding && head->size < head->stated_size()) return Loss::CutShort;
    if (seen && *head != *seen) {
      if (!someone_folded) return head->size < seen->size ? Loss::CutShort : Loss::Overwritten;
      if (seen->is_database() && head->change_count() < seen->change_count()) return Loss::Overwritten;
    }
    // Before a fold: bytes changed past the header while no fold ran since the last one. The
    // log starts anew only once everything in it is folded, so one start since a fold that
    // left nothing, with nothing folded after it, still means the file was not written.
    const auto& was = c.opened.print_mark;
    const bool not_folded_since =
        was && after &&
        (*was == *after || (was->folded_all() && after->salt1 - was->salt1 == 1 && after->backfilled == 0));
    if (whole_file && c.opened.print && !folding && not_folded_since) {
      const auto print = file_print(c.db);
      if (print && fold_mark(c.db) == after && print != c.opened.print) return Loss::Overwritten;
    }
  }
  c.opened.head = head;
  c.opened.mark = after;
  return std::nullopt;
}

std::optional<sqlite3_int64> pragma_number(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return std::nullopt;
  Statement stmt(raw);
  if (sqlite3_step(raw) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(raw, 0);
}

// After a fold that left nothing in the log, the file holds the database as the connection
// sees it: a header that states another length was written by something else meanwhile.
std::optional<StoreError> check_fold(Store::Connection& c) {
  const auto first = fold_mark(c.db);
  if (!first || first->folding() || !first->folded_all()) return std::nullopt;
  const auto pages = pragma_number(c.db, "PRAGMA page_count");
  const auto page_size = pragma_number(c.db, "PRAGMA page_size");
  const auto head = read_head(c.db);
  const auto last = fold_mark(c.db);
  if (!pages || !page_size || !head || !last || *last != *first || last->frames != first->frames) return std::nullopt;
  const std::int64_t stated = head->stated_size();
  if (stated == 0 || stated == *pages * *page_size) return std::nullopt;
  return StoreError{kWrittenWhileFolded, /*damaged=*/true};
}

// How the files at the path differ from the ones the store writes; none when they do not.
// What the store cannot look at counts as a loss: a write is answered as saved only when it
// went into the file at the path.
std::optional<Loss> find_loss(Store::Connection& c, bool whole_file = false) {
  if (c.db == nullptr) return Loss::NotOpen;
  const auto moved = database_moved(c.db);
  if (!moved) return Loss::Unknown;
  if (*moved) {
    struct stat st {};
    if (::stat(c.file.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? Loss::Replaced : Loss::NotADatabase;
    return errno == ENOENT || errno == ENOTDIR ? Loss::Gone : Loss::Unknown;
  }
  if (auto in_place = changed_in_place(c, whole_file)) return in_place;
  // Writes into a log that is no longer at its path go where the next start never looks.
  if (c.opened.has_log && (!c.opened.wal || file_id(c.file + "-wal") != c.opened.wal)) return Loss::LogLost;
  return std::nullopt;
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

// Closes a connection whose files are no longer at the path (or are bad there): it must
// neither fold its log into a damaged file nor delete a log file of that name, which
// belongs to the new database now.
void close_left_behind(sqlite3* db) {
  if (db == nullptr) return;
  int keep = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
#ifdef SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
#endif
  sqlite3_close_v2(db);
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

// Under the lock, when the files at the path are not the ones written: a new database with
// the settings and every job, and the old connection closed only once it holds them.
Followed recover(Store::Connection& c, Loss loss, std::string reason = {}) {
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
  // Wherever the old file went, or when it is still here without its log, it gets what its
  // log holds; a file damaged in place is left as it was found.
  const bool damaged_in_place = loss == Loss::CutShort || loss == Loss::Overwritten || loss == Loss::Damaged;
  if (!damaged_in_place) (void)fold_log(old, SQLITE_CHECKPOINT_PASSIVE);
  if (loss == Loss::Gone || loss == Loss::Replaced || loss == Loss::NotADatabase) remove_own_companions(c);

  std::size_t jobs = 0;
  sqlite3* fresh = nullptr;
  if (loss == Loss::Replaced) {
    // Another database put in place is used: the rows it holds stay beside ours.
    auto db = open_database(c.file);
    if (db && database_moved(*db) != std::optional<bool>(false)) {
      close_left_behind(*db);
      f.error = StoreError{kNewFileTaken};
      return f;
    }
    if (!db && !db.error().damaged) {
      f.error = std::move(db.error());
      return f;
    }
    if (db) {
      if (auto err = refill(*db, c, f, jobs)) {
        sqlite3_close_v2(*db);
        f.error = std::move(err);
        return f;
      }
      fresh = *db;
    } else {
      f.loss = loss = Loss::NotADatabase;  // a file that SQLite cannot read is set aside
    }
  }
  if (fresh == nullptr) {
    if (auto err = make_folder_of(c.file)) {
      f.error = std::move(err);
      return f;
    }
    auto built = build_replacement(c, f, jobs);
    if (!built) {
      f.error = std::move(built.error());
      return f;
    }
    const auto built_id = file_id(*built);
    at_moment(c, StoreMoment::NewFileBuilt);
    if (loss != Loss::Gone) {
      auto aside = set_aside_database(c.file, wendrill_core::unix_now());
      if (!aside && file_id(c.file)) {
        remove_database_files(*built);
        f.error = std::move(aside.error());
        return f;
      }
      // Gone meanwhile: nothing to set aside, the new file takes the path all the same.
      if (aside) f.set_aside = std::move(*aside);
    }
    if (!built_id || !rename_no_replace(*built, c.file)) {
      f.error = os_error(errno);
      remove_database_files(*built);
      return f;
    }
    at_moment(c, StoreMoment::NewFileInPlace);
    // Should this fail, the next write finds what is at the path and follows it.
    auto db = open_built(c, *built_id);
    if (!db) {
      f.error = std::move(db.error());
      return f;
    }
    fresh = *db;
  }
  close_left_behind(old);
  c.db = fresh;
  c.opened = files_of(c.db, c.file);
  c.reported.reset();
  f.rewritten = jobs;
  f.hook = c.on_new_file;
  return f;
}

// What each loss is, in the words of the log and the main window.
std::string loss_text(const Store::Connection& c, const Followed& f) {
  switch (*f.loss) {
    case Loss::NotADatabase: return "was replaced by a file that is not a database";
    case Loss::CutShort: return "was cut short";
    case Loss::Overwritten: return "was overwritten by something else";
    case Loss::LogLost:
      return "lost its log (" + std::filesystem::path(c.file).filename().string() + "-wal was removed or replaced)";
    case Loss::Damaged: return "is damaged (" + f.reason + ")";
    default: return {};
  }
}

void schedule_fold(Store::Connection& c) {
  bool wake = false;
  {
    std::lock_guard lock(c.fold_mutex);
    const auto now = Clock::now();
    wake = !c.first_unfolded;
    if (!c.first_unfolded) c.first_unfolded = now;
    c.last_write = now;
  }
  if (wake) c.fold_wake.notify_one();
}

// Once the lock is released: the log lines, the notice of a file set aside, the hook.
void report(Store::Connection& c, const Followed& f) {
  if (!f.loss || *f.loss == Loss::NotOpen) return;
  auto log = store_logger();
  if (f.first_report || f.rewritten || f.set_aside) {
    if (*f.loss == Loss::Unknown) {
      log->warn(wendrill_core::with_fields("database file cannot be looked at; refusing writes until it can", "path",
                                           c.file, "error", f.error ? f.error->message : std::string()));
    } else if (*f.loss == Loss::Gone || *f.loss == Loss::Replaced) {
      log->warn(wendrill_core::with_fields(
          "database file is gone or replaced; writing the settings and every job into a new one", "path", c.file));
    } else if (f.set_aside) {
      log->warn(wendrill_core::with_fields(
          "database file cannot be kept; set aside, writing the settings and every job into a new one", "path", c.file,
          "reason", loss_text(c, f), "set_aside", f.set_aside->string()));
    } else {
      log->warn(wendrill_core::with_fields("database file cannot be kept, and no new one could be made yet", "path",
                                           c.file, "reason", loss_text(c, f), "error",
                                           f.error ? f.error->message : std::string()));
    }
  }
  // Each file set aside is named once, made whole or not: the next write follows a path
  // left empty without setting anything aside again.
  if (f.set_aside) {
    add_notice(c, StoreNotice{StoreNotice::Kind::SetAsideWhileRunning, loss_text(c, f), *f.set_aside});
  }
  if (f.unread_dropped > 0) {
    log->warn(wendrill_core::with_fields("job rows that could not be read were left in the old file only", "rows",
                                         f.unread_dropped));
  }
  if (!f.rewritten) return;
  log->info(wendrill_core::with_fields("new database written", "path", c.file, "jobs", *f.rewritten));
  schedule_fold(c);
  if (f.hook) f.hook();
}

// Follows the files, runs `body`, and follows them again, so that a write is answered as
// saved only once it is in the file at the path; a body that meets damage the header did
// not show counts as a damaged file, once.
std::optional<StoreError> follow_and_run(Store::Connection& c, std::vector<Followed>& followed,
                                         const std::function<std::optional<StoreError>()>& body,
                                         bool whole_file = false) {
  std::optional<StoreError> last;
  bool damage_met = false;
  for (int attempt = 0; attempt < kFollowAttempts; ++attempt) {
    auto follow = [&](Loss loss, std::string reason = {}) {
      followed.push_back(recover(c, loss, std::move(reason)));
      last = followed.back().error;
      return !last;
    };
    if (auto loss = find_loss(c, whole_file)) {
      if (!follow(*loss)) {
        if (*loss == Loss::NotOpen || *loss == Loss::Unknown) return last;
        continue;
      }
    }
    if (auto failed = body()) {
      if (!failed->damaged || damage_met) return failed;
      damage_met = true;
      follow(Loss::Damaged, failed->message);
      continue;
    }
    if (auto loss = find_loss(c)) {
      follow(*loss);
      continue;
    }
    return std::nullopt;
  }
  return last ? last : StoreError{kKeptChanging};
}

// The checkpointer's fold, once writes have settled: the files are followed first, so a log
// is never folded into a file that is not the store's any more.
void fold_settled_log(Store::Connection& c) {
  std::vector<Followed> followed;
  std::optional<StoreError> failed, lost;
  locked(c, kJobsLock, [&](sqlite3*) {
    if (c.closed || c.db == nullptr) return 0;
    lost = follow_and_run(
        c, followed,
        [&]() -> std::optional<StoreError> {
          failed = fold_log(c.db, SQLITE_CHECKPOINT_PASSIVE);
          if (auto stranger = failed ? std::nullopt : check_fold(c)) return stranger;
          note_print(c.db, c.opened);
          return std::nullopt;
        },
        /*whole_file=*/true);
    return 0;
  });
  for (const Followed& f : followed) report(c, f);
  if (lost) (void)note_write(c, lost);
  if (failed && failed->message != c.fold_failure) {
    store_logger()->warn(wendrill_core::with_fields("cannot fold the log into the database", "error", failed->message));
  }
  c.fold_failure = failed ? std::optional(failed->message) : std::nullopt;
}

void run_checkpoints(Store::Connection& c) {
  pthread_setname_np(pthread_self(), "wendrill-store");
  std::unique_lock lock(c.fold_mutex);
  while (!c.stop_folding) {
    if (!c.first_unfolded) {
      c.fold_wake.wait(lock);
      continue;
    }
    const auto due = std::min(*c.last_write + c.times.settle, *c.first_unfolded + c.times.at_most);
    if (Clock::now() < due) {
      c.fold_wake.wait_until(lock, due);
      continue;
    }
    c.first_unfolded.reset();
    c.last_write.reset();
    lock.unlock();
    fold_settled_log(c);
    lock.lock();
  }
}

}  // namespace

std::optional<StoreError> locked_write(Store::Connection& c, const char* lock_text, const WriteBody& body) {
  std::vector<Followed> followed;
  auto err = locked(c, lock_text, [&](sqlite3*) -> std::optional<StoreError> {
    if (c.closed) return StoreError{kClosed};
    return follow_and_run(c, followed, [&] { return body(c.db); });
  });
  for (const Followed& f : followed) report(c, f);
  if (!err) schedule_fold(c);
  return err;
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

void stop_checkpoints(Store::Connection& c) {
  {
    std::lock_guard lock(c.fold_mutex);
    c.stop_folding = true;
  }
  c.fold_wake.notify_all();
  if (c.checkpointer.joinable()) c.checkpointer.join();
}

void start_checkpoints(Store::Connection& c) {
  c.checkpointer = std::thread([&c] { run_checkpoints(c); });
}

}  // namespace store_detail

using namespace store_detail;

void set_new_file_hook(const Store& store, std::function<void()> hook) {
  Store::Connection& c = store.connection();
  std::lock_guard lock(c.mutex);
  c.on_new_file = std::move(hook);
}

StoreResult<void> close_store(const Store& store) {
  Store::Connection& c = store.connection();
  stop_checkpoints(c);
  std::vector<Followed> followed;
  std::optional<StoreError> err;
  locked(c, kJobsLock, [&](sqlite3*) {
    if (c.closed) return 0;
    c.closed = true;
    if (c.db == nullptr) return 0;
    std::optional<StoreError> fold_failed;
    err = follow_and_run(
        c, followed,
        [&]() -> std::optional<StoreError> {
          fold_failed = fold_log(c.db, SQLITE_CHECKPOINT_TRUNCATE);
          return fold_failed ? std::nullopt : check_fold(c);
        },
        /*whole_file=*/true);
    if (err) {
      close_left_behind(c.db);
    } else {
      err = fold_failed;
      // The last connection to the file removes the emptied log files as it closes.
      sqlite3_close_v2(c.db);
    }
    c.db = nullptr;
    return 0;
  });
  for (const Followed& f : followed) report(c, f);
  if (err) return fail(std::move(*err));
  return {};
}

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
