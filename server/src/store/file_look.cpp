#include "store/file_look.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>
#include <string_view>

namespace wendrill::store_detail {

namespace {

// The first 16 bytes of every SQLite 3 database file.
constexpr std::string_view kDatabaseHeader{"SQLite format 3\0", 16};

// The shared index's layout, the same on every build of SQLite 3.7 and later: the salts of
// the log's header and its frame count, then the checkpoint record (frames folded; frames a fold set out to fold).
constexpr std::size_t kFramesAt = 16;
constexpr std::size_t kSaltsAt = 32;
constexpr std::size_t kBackfilledAt = 96;
constexpr std::size_t kAttemptedAt = 128;
constexpr int kIndexRegion = 32768;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

sqlite3_file* main_file(sqlite3* db) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK) return nullptr;
  return f != nullptr && f->pMethods != nullptr ? f : nullptr;
}

std::uint32_t index_word(const volatile void* region, std::size_t at) {
  std::uint32_t v;
  // Another process may be writing beside it; the word itself is read whole.
  v = *reinterpret_cast<const volatile std::uint32_t*>(static_cast<const volatile unsigned char*>(region) + at);
  return v;
}

std::uint32_t be32_word(const volatile void* region, std::size_t at) {
  const auto* p = static_cast<const volatile unsigned char*>(region) + at;
  const unsigned char bytes[4] = {p[0], p[1], p[2], p[3]};
  return be32(bytes);
}

}  // namespace

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<bool> database_moved(sqlite3* db) {
  int moved = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return std::nullopt;
  return moved != 0;
}

std::optional<FoldMark> fold_mark(sqlite3* db) {
  sqlite3_file* f = main_file(db);
  if (f == nullptr || f->pMethods->iVersion < 2 || f->pMethods->xShmMap == nullptr) return std::nullopt;
  volatile void* region = nullptr;
  // Region 0 is mapped once the connection has read in log mode; nothing is extended here.
  if (f->pMethods->xShmMap(f, 0, kIndexRegion, 0, &region) != SQLITE_OK || region == nullptr) return std::nullopt;
  FoldMark m;
  // The salts are kept as the log's header holds them: big-endian.
  m.salt1 = be32_word(region, kSaltsAt);
  m.salt2 = be32_word(region, kSaltsAt + 4);
  m.frames = index_word(region, kFramesAt);
  m.backfilled = index_word(region, kBackfilledAt);
  m.attempted = index_word(region, kAttemptedAt);
  return m;
}

bool FileHead::is_database() const {
  return size >= static_cast<std::int64_t>(bytes.size()) &&
         std::memcmp(bytes.data(), kDatabaseHeader.data(), kDatabaseHeader.size()) == 0;
}

std::uint32_t FileHead::change_count() const { return be32(&bytes[24]); }

std::int64_t FileHead::stated_size() const {
  const std::uint32_t pages = be32(&bytes[28]);
  // The page count holds only while the counter it was written with is the file's.
  if (!is_database() || pages == 0 || be32(&bytes[92]) != change_count()) return 0;
  const unsigned raw = (unsigned{bytes[16]} << 8) | bytes[17];
  const std::int64_t page_size = raw == 1 ? 65536 : raw;
  return page_size * pages;
}

std::optional<FileHead> read_head(sqlite3* db) {
  sqlite3_file* f = main_file(db);
  if (f == nullptr) return std::nullopt;
  FileHead head;
  sqlite3_int64 size = 0;
  if (f->pMethods->xFileSize(f, &size) != SQLITE_OK) return std::nullopt;
  head.size = size;
  if (size == 0) return head;
  // A file shorter than the header reads as zeros past its end.
  const int rc = f->pMethods->xRead(f, head.bytes.data(), static_cast<int>(head.bytes.size()), 0);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return std::nullopt;
  return head;
}

std::optional<std::uint64_t> file_print(sqlite3* db) {
  sqlite3_file* f = main_file(db);
  sqlite3_int64 size = 0;
  if (f == nullptr || f->pMethods->xFileSize(f, &size) != SQLITE_OK) return std::nullopt;
  std::vector<char> chunk(64 * 1024);
  std::uint64_t print = static_cast<std::uint64_t>(size);
  for (sqlite3_int64 at = 0; at < size;) {
    const int n = static_cast<int>(std::min<sqlite3_int64>(static_cast<sqlite3_int64>(chunk.size()), size - at));
    const int rc = f->pMethods->xRead(f, chunk.data(), n, at);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return std::nullopt;
    const std::uint64_t h = std::hash<std::string_view>{}(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    print = (print ^ h) * 0x100000001b3ULL + static_cast<std::uint64_t>(at);
    at += n;
  }
  return print;
}

std::optional<std::int64_t> open_log_size(sqlite3* db) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &f) != SQLITE_OK) return std::nullopt;
  if (f == nullptr || f->pMethods == nullptr) return std::nullopt;
  sqlite3_int64 size = 0;
  if (f->pMethods->xFileSize(f, &size) != SQLITE_OK) return std::nullopt;
  return size;
}

}  // namespace wendrill::store_detail
