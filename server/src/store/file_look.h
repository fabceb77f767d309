#pragma once
// Inside the store only: what an open connection tells of its files. Nothing here opens the
// database file, its -wal or its -shm: closing any descriptor of a file drops every POSIX lock
// the process holds on it, SQLite's own shared lock included, and another client would then
// take itself for the last one and delete the log. What is learned comes through SQLite's own
// handles, or from stat by path. Every function takes a connection the caller alone uses.
#include <sqlite3.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace wendrill::store_detail {

// Which file a path names: a file replaced at its path has another one.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id(const std::string& path);  // stat: opens nothing

// Whether the connection's database file is still the one at its path (SQLite compares the
// file it holds with what stat finds there); none when the connection cannot tell.
std::optional<bool> database_moved(sqlite3* db);

// Where SQLite's checkpoints stand, from the shared index the connection has mapped: it moves
// whenever anyone folds the log into the database file, and while a fold runs.
struct FoldMark {
  std::uint32_t salt1 = 0, salt2 = 0;  // change when the log starts anew; salt1 counts the starts
  std::uint32_t backfilled = 0;        // frames folded so far
  std::uint32_t attempted = 0;         // frames the last fold set out to fold
  std::uint32_t frames = 0;            // frames in the log (not compared: every write adds some)
  bool operator==(const FoldMark& o) const {
    return salt1 == o.salt1 && salt2 == o.salt2 && backfilled == o.backfilled && attempted == o.attempted;
  }
  bool folding() const { return attempted != backfilled; }
  bool folded_all() const { return backfilled == frames; }
};
std::optional<FoldMark> fold_mark(sqlite3* db);

// The database file's first 100 bytes and its length, read through SQLite's own descriptor.
struct FileHead {
  std::array<unsigned char, 100> bytes{};
  std::int64_t size = 0;
  bool operator==(const FileHead&) const = default;

  bool is_database() const;            // starts as every SQLite 3 database does
  std::uint32_t change_count() const;  // bumped by commits that rewrite the first page
  // The length the header says the file has; 0 when the header does not say it reliably.
  std::int64_t stated_size() const;
};
std::optional<FileHead> read_head(sqlite3* db);

// A hash of the whole database file, read through SQLite's own descriptor: what a fold of the
// log left, to compare with before the next one.
std::optional<std::uint64_t> file_print(sqlite3* db);

// The length of the connection's open log, through its own descriptor; none when it has
// no log open (another journal mode).
std::optional<std::int64_t> open_log_size(sqlite3* db);

}  // namespace wendrill::store_detail
