#include "store/file_follow.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "engine/job_entry.h"

namespace wendrill {
namespace store_detail {

using wendrill_core::fail;

namespace {

constexpr const char* kClosed = "the database is closed: the program is ending";

// The first 16 bytes of every SQLite 3 database file.
constexpr std::string_view kDatabaseHeader{"SQLite format 3\0", 16};

// Whether the file starts as every SQLite database does.
bool has_database_header(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  char head[kDatabaseHeader.size()];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof head) && std::string_view(head, sizeof head) == kDatabaseHeader;
}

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
  std::optional<StoreError> error;                 // the new database could not be made
  bool first_report = false;                       // not logged while this loss lasted
  std::function<void()> hook;                      // to call for the new file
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

// How the files at the path differ from the ones the store wrote; none when they do not.
std::optional<Loss> find_loss(Store::Connection& c) {
  if (c.db == nullptr) return Loss::NotOpen;
  if (!c.opened.db) return std::nullopt;
  struct stat st {};
  if (::stat(c.file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Loss::Gone;
    return std::nullopt;  // cannot tell; the open file stays the best guess
  }
  if (FileId{st.st_dev, st.st_ino} != *c.opened.db) {
    return S_ISREG(st.st_mode) && has_database_header(c.file) ? Loss::Replaced : Loss::NotADatabase;
  }
  if (st.st_size < c.opened.min_size) return Loss::CutShort;
  if (!has_database_header(c.file)) return Loss::Overwritten;
  // Writes into a log that is no longer at its path go where the next start never looks.
  if (c.opened.wal && file_id(c.file + "-wal") != c.opened.wal) return Loss::LogLost;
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
StoreResult<std::string> build_replacement(Store::Connection& c, std::size_t& jobs) {
  const std::string temp = c.file + ".new-" + std::to_string(::getpid());
  remove_database_files(temp);  // what a crash in the middle of this left
  auto db = open_database(temp);
  if (!db) return fail(std::move(db.error()));
  auto err = refill(*db, c, jobs);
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
    if (!db) {
      f.error = std::move(db.error());
      return f;
    }
    if (auto err = refill(*db, c, jobs)) {
      sqlite3_close_v2(*db);
      f.error = std::move(err);
      return f;
    }
    fresh = *db;
  } else {
    if (auto err = make_folder_of(c.file)) {
      f.error = std::move(err);
      return f;
    }
    auto built = build_replacement(c, jobs);
    if (!built) {
      f.error = std::move(built.error());
      return f;
    }
    if (loss != Loss::Gone) {
      auto aside = set_aside_database(c.file, wendrill_core::unix_now());
      if (!aside) {
        remove_database_files(*built);
        f.error = std::move(aside.error());
        return f;
      }
      f.set_aside = std::move(*aside);
    }
    if (!rename_no_replace(*built, c.file)) {
      f.error = os_error(errno);
      remove_database_files(*built);
      return f;
    }
    // Should this open fail, the file in place holds everything: the next write finds a
    // database at the path and writes into it.
    auto db = open_database(c.file);
    if (!db) {
      f.error = std::move(db.error());
      return f;
    }
    fresh = *db;
  }
  close_left_behind(old);
  c.db = fresh;
  c.opened = files_of(c.file);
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
  if (f.first_report || f.rewritten) {
    if (*f.loss == Loss::Gone || *f.loss == Loss::Replaced) {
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
  if (!f.rewritten) return;
  log->info(wendrill_core::with_fields("new database written", "path", c.file, "jobs", *f.rewritten));
  if (f.set_aside) {
    add_notice(c, StoreNotice{StoreNotice::Kind::SetAsideWhileRunning, loss_text(c, f), *f.set_aside});
  }
  schedule_fold(c);
  if (f.hook) f.hook();
}

// The checkpointer's fold, once writes have settled: the files are followed first, so a log
// is never folded into a file that is not the store's any more.
void fold_settled_log(Store::Connection& c) {
  Followed followed;
  std::optional<StoreError> failed;
  locked(c, kJobsLock, [&](sqlite3*) {
    if (c.closed || c.db == nullptr) return 0;
    if (auto loss = find_loss(c)) {
      followed = recover(c, *loss);
      if (followed.error) return 0;
    }
    failed = fold_log(c.db, SQLITE_CHECKPOINT_PASSIVE);
    if (!failed) c.opened.min_size = std::max(c.opened.min_size, file_size(c.file));
    return 0;
  });
  report(c, followed);
  if (followed.error) (void)note_write(c, followed.error);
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
  Followed followed;
  auto err = locked(c, lock_text, [&](sqlite3*) -> std::optional<StoreError> {
    if (c.closed) return StoreError{kClosed};
    if (auto loss = find_loss(c)) {
      followed = recover(c, *loss);
      if (followed.error) return followed.error;
    }
    auto failed = body(c.db);
    // Damage that the header does not show is met as a file changed in place, once.
    if (failed && failed->damaged && !followed.loss) {
      followed = recover(c, Loss::Damaged, failed->message);
      if (followed.error) return followed.error;
      failed = body(c.db);
    }
    return failed;
  });
  report(c, followed);
  if (!err) schedule_fold(c);
  return err;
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
  Followed followed;
  std::optional<StoreError> err;
  locked(c, kJobsLock, [&](sqlite3*) {
    if (c.closed) return 0;
    c.closed = true;
    if (c.db == nullptr) return 0;
    if (auto loss = find_loss(c)) followed = recover(c, *loss);
    if (followed.error) {
      err = followed.error;
      close_left_behind(c.db);
    } else {
      err = fold_log(c.db, SQLITE_CHECKPOINT_TRUNCATE);
      // The last connection to the file removes the emptied log files as it closes.
      sqlite3_close_v2(c.db);
    }
    c.db = nullptr;
    return 0;
  });
  report(c, followed);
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
