#include "store/file_follow.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "store/file_rebuild.h"

namespace wendrill {
namespace store_detail {

using wendrill_core::fail;

namespace {

constexpr const char* kClosed = "the database is closed: the program is ending";
// Follows within one write: a file that keeps changing under the store fails the write.
constexpr int kFollowAttempts = 3;
constexpr const char* kKeptChanging = "the database file kept changing while it was written";
constexpr const char* kWrittenWhileFolded = "something else wrote it while the log was folded into it";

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
  // Another client that opens a new -shm takes itself for the only one: its folds and its
  // end (which removes the -wal) are not seen through the old index, so the database file
  // would look written behind the store's back. Looked at first, and the connection opened
  // again.
  if (c.opened.has_log && c.opened.shm && file_id(c.file + "-shm") != c.opened.shm) return Loss::IndexLost;
  if (auto in_place = changed_in_place(c, whole_file)) return in_place;
  // Writes into a log that is no longer at its path go where the next start never looks.
  if (c.opened.has_log && (!c.opened.wal || file_id(c.file + "-wal") != c.opened.wal)) return Loss::LogLost;
  return std::nullopt;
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
  if (*f.loss == Loss::IndexLost) {
    if (f.error) {
      if (f.first_report) {
        log->warn(
            wendrill_core::with_fields("database index was removed or replaced, and it cannot be opened again yet",
                                       "path", c.file, "error", f.error->message));
      }
      return;
    }
    log->warn(wendrill_core::with_fields("database index (-shm) was removed or replaced; the database was opened again",
                                         "path", c.file, "jobs_written", f.rewritten.value_or(0)));
    schedule_fold(c);
    return;
  }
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

std::optional<StoreError> locked_write(Store::Connection& c, const char* lock_text, const WriteBody& body,
                                       const std::function<void()>& then) {
  std::vector<Followed> followed;
  auto err = locked(c, lock_text, [&](sqlite3*) -> std::optional<StoreError> {
    if (c.closed) return StoreError{kClosed};
    if (c.read_only) return StoreError{kReadOnlyFolder};
    auto failed = follow_and_run(c, followed, [&] { return body(c.db); });
    if (!failed && then) then();
    return failed;
  });
  for (const Followed& f : followed) report(c, f);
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
  std::vector<Followed> followed;
  std::optional<StoreError> err;
  locked(c, kJobsLock, [&](sqlite3*) {
    if (c.closed) return 0;
    c.closed = true;
    if (c.db == nullptr) return 0;
    if (c.read_only) {
      sqlite3_close_v2(c.db);
      c.db = nullptr;
      return 0;
    }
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

}  // namespace wendrill
