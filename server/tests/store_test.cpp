/*
 * Drives the SQLite-backed store through its public calls on databases in temporary folders, then
 * judges the outcome from outside the store. Most tests open a store, write job or settings rows,
 * disturb the file or its timing, and read the result back through a raw SQLite connection, a
 * copied file or a second open. Jobs are built from a small number that fixes their id, so the
 * same number names the same row across steps. Rows load newest first by `updated_at`, and many
 * checks index the loaded list on that basis. Tests about a lost file register a job source before
 * the damage, since the replacement database is filled from it.
 */
#include "store/store.h"

#include "store/current_job_save.h"
#include "store/store_health.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_records/app_settings.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/saved_row.h"

namespace wendrill {
namespace {

namespace fs = std::filesystem;
using wendrill_core::ChunkState;
using wendrill_core::DownloadJob;
using wendrill_core::JobKind;
using wendrill_core::JobStatus;

using wendrill_test::TempDir;

// A second, independent connection to the same file, as another process would have.
class RawDb {
 public:
  // Opened without the create flag, so a missing file aborts the run instead of leaving an empty
  // database that later checks would read as lost rows. A constructor cannot use ASSERT, hence the
  // abort.
  explicit RawDb(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  // Returns the first column of the first row as text, so a count of three comes back as "3". A
  // statement that fails to prepare, no row, NULL and an empty text all give the same empty
  // string; `rows_in` ends its walk on that, and `rows_in_a_copy_of` takes it to mean a missing
  // table.
  std::string text(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(s, 0);
      // The text belongs to the statement and dies when it is finalized, so it is copied out
      // first.
      if (t) out = reinterpret_cast<const char*>(t);
    }
    sqlite3_finalize(s);
    return out;
  }
  // Puts a row in past the store's own writer, which is how the tests get rows the store would not
  // write itself. `as_text` picks the SQLite type of the value: the column is declared TEXT, but
  // SQLite does not convert a BLOB stored in it.
  void insert_blob(const std::string& id, const std::string& bytes, bool as_text, std::int64_t updated_at) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO jobs (id, json, updated_at) VALUES (?1, ?2, ?3)", -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (as_text) {
      // The length is passed, not -1, so the bytes go in exactly as given. An empty string still
      // has a non-null pointer and is bound as empty text, where a null pointer would bind NULL
      // and break the column's NOT NULL rule.
      sqlite3_bind_text(s, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_blob(s, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(s, 3, updated_at);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A job whose id is fixed by `n`, with a plan, a header and non-ASCII text.
DownloadJob job_with(std::uint8_t n, std::int64_t updated_at) {
  // Bytes 6 and 8 carry the UUID version and variant bits, so the id has the form of a version 4
  // UUID. The last byte is `n`: equal numbers give the same row, and ids sort in the order of
  // their numbers.
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0xAB;
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  bytes[15] = n;
  DownloadJob job;
  job.id = wendrill_core::Uuid(bytes);
  job.url = "https://example.test/file-" + std::to_string(n) + ".bin?token=s3cret";
  job.filename = "file-" + std::to_string(n) + " é.bin";
  job.save_path = "/home/u/Downloads/" + job.filename;
  job.total_bytes = 2000;
  job.downloaded_bytes = 700;
  // The plan agrees with the totals above: ranges 0 to 999 and 1000 to 1999, ends included, make
  // 2000 bytes, and 500 plus 200 done make the 700 downloaded. A test that changes one side
  // without the other gets a record that contradicts itself.
  job.chunks = {{0, 0, 999, 500}, {1, 1000, 1999, 200}};
  job.chunk_count = 2;
  job.status = JobStatus::Paused;
  job.supports_range = true;
  job.created_at = -5;
  job.updated_at = updated_at;
  job.headers = {{"User-Agent", "Test/1.0"}};
  return job;
}

// Folds of the log that never come by themselves within a test.
constexpr CheckpointTimes kNoFolds{std::chrono::hours(1), std::chrono::hours(1)};

// Returns a value, so ASSERT is not available; the store's message is recorded as a failure before
// the abort, or the reason would be lost. Without `times` the store runs with its default fold
// times; tests that must keep rows in the log pass `kNoFolds`.
Store open_or_die(const fs::path& file, CheckpointTimes times = {}) {
  auto store = open_store(file, times);
  if (!store) {
    ADD_FAILURE() << store.error().message;
    std::abort();
  }
  return std::move(*store);
}

TEST(Store, NewFileGivesDefaultsAndNoJobs) {
  TempDir dir;
  // Neither folder exists yet, so opening has to make both levels.
  const fs::path file = dir.path() / "nested" / "data" / "wendrill.db";
  Store store = open_or_die(file);
  auto settings = load_settings(store);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(*settings, default_settings());
  auto jobs = load_jobs(store);
  ASSERT_TRUE(jobs) << jobs.error().message;
  EXPECT_TRUE(jobs->empty());
  // Nothing was written by reading.
  RawDb raw(file);
  EXPECT_EQ(raw.text("SELECT count(*) FROM settings"), "0");
  // The file holds links with tokens: private to its owner.
  ASSERT_TRUE(save_settings(store, default_settings()));
  // The empty suffix is the database itself. The save just above matters: it puts a write in the
  // log, so all three files exist to be checked, and the log holds the same rows as the main file
  // and needs the same mode.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    const std::string name = file.string() + suffix;
    ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(Store, ReopenKeepsRowsAndWalIsSeenByAnotherConnection) {
  TempDir dir;
  const fs::path file = dir.path() / "wendrill.db";
  AppSettings changed = default_settings();
  changed.download_dir = "/home/u/Downloads/WendrillDownloads é";
  changed.max_concurrent = 2;
  {
    Store store = open_or_die(file);
    ASSERT_TRUE(save_settings(store, default_settings()));
    // The second save has to replace the first: the table must end with one row, under id 1,
    // holding `changed`.
    ASSERT_TRUE(save_settings(store, changed));
    ASSERT_TRUE(wendrill_test::save_row(store, job_with(1, 100)));
    ASSERT_TRUE(wendrill_test::save_row(store, job_with(2, 200)));
  }
  RawDb raw(file);
  // WAL mode is recorded in the database file, so a connection that never asked for it still
  // reports it.
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.text("SELECT count(*) FROM settings"), "1");
  EXPECT_EQ(raw.text("SELECT id FROM settings"), "1");
  EXPECT_EQ(raw.text("SELECT json FROM settings"), settings_to_json(changed));
  EXPECT_EQ(raw.text("SELECT id FROM jobs WHERE updated_at = 100"), job_with(1, 100).id.to_string());

  Store again = open_or_die(file);
  auto settings = load_settings(again);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(*settings, changed);
  auto jobs = load_jobs(again);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  // The row saved last comes first because its `updated_at` is 200 against 100. Whole records are
  // compared, so the negative `created_at`, the headers and the non-ASCII name must all survive
  // the trip.
  EXPECT_EQ((*jobs)[0], job_with(2, 200));
  EXPECT_EQ((*jobs)[1], job_with(1, 100));
}

TEST(Store, SaveReplacesDeleteRemovesAndOrderIsNewestFirst) {
  TempDir dir;
  const fs::path file = dir.path() / "wendrill.db";
  Store store = open_or_die(file);
  ASSERT_TRUE(wendrill_test::save_row(store, job_with(1, 10)));
  ASSERT_TRUE(wendrill_test::save_row(store, job_with(2, 30)));
  ASSERT_TRUE(wendrill_test::save_row(store, job_with(3, 5)));
  ASSERT_TRUE(wendrill_test::save_row(store, job_with(3, 20)));  // replaces json and updated_at
  RawDb raw(file);
  EXPECT_EQ(raw.text("SELECT count(*) FROM jobs"), "3");

  auto jobs = load_jobs(store);
  ASSERT_TRUE(jobs);
  std::vector<std::int64_t> order;
  for (const auto& j : *jobs) order.push_back(j.updated_at);
  // By id the times would read 10, 30, 20, and by first insertion the same, so 30, 20, 10 can come
  // only from sorting on the replaced `updated_at` values.
  EXPECT_EQ(order, (std::vector<std::int64_t>{30, 20, 10}));

  ASSERT_TRUE(delete_job_row(store, job_with(2, 0).id));
  ASSERT_TRUE(delete_job_row(store, job_with(9, 0).id));  // no row: no error
  jobs = load_jobs(store);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].updated_at, 20);
}

// The row keeps the file a job's bytes came from, which the API's text leaves out; a row
// written before rows kept it loads without it.
TEST(Store, TheRowKeepsTheServedFileAndOlderRowsLoadWithoutIt) {
  TempDir dir;
  const fs::path file = dir.path() / "wendrill.db";
  Store store = open_or_die(file);
  DownloadJob kept = job_with(1, 10);
  // The quotes are part of the entity tag, so the stored JSON must escape them and the load must
  // give them back.
  kept.served = wendrill_core::ServedFile{{"\"tag\"", "Mon, 07 Dec 2026 10:00:00 GMT"}, 2000};
  ASSERT_TRUE(wendrill_test::save_row(store, kept));
  const DownloadJob older = job_with(2, 5);
  RawDb raw(file);
  // `write_job_json` leaves the served file out, so its text put in directly is just what an older
  // row looks like.
  raw.insert_blob(older.id.to_string(), write_job_json(older), true, 5);

  const std::string api_text = write_job_json(kept);
  EXPECT_EQ(api_text.find("served"), std::string::npos) << "the API text shows it";
  const std::string row = raw.text("SELECT json FROM jobs WHERE updated_at = 10");
  // The row is the API's text with one more member before the closing brace. Cutting one character
  // off `api_text` drops that brace; what follows in the row must be the `served` member and the
  // brace again.
  ASSERT_EQ(row.substr(0, api_text.size() - 1), api_text.substr(0, api_text.size() - 1));
  EXPECT_EQ(row.substr(api_text.size() - 1),
            R"(,"served":{"etag":"\"tag\"","last_modified":"Mon, 07 Dec 2026 10:00:00 GMT","total":2000}})");

  auto jobs = load_jobs(store);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].served, kept.served);
  EXPECT_EQ((*jobs)[0].chunks, kept.chunks);
  EXPECT_FALSE((*jobs)[1].served);
  EXPECT_EQ((*jobs)[1].chunks, older.chunks);
}

// A store made before jobs kept their output file's identity gets its columns on open: its
// rows load without one, and a job saved from then on keeps it across a reopen, the
// largest device and inode numbers included.
TEST(Store, AnOlderStoreGetsTheOutputColumnsAndItsRowsLoadWithoutOne) {
  TempDir dir;
  const fs::path file = dir.path() / "wendrill.db";
  const DownloadJob older = job_with(1, 5);
  {
    sqlite3* db = nullptr;
    // This plain open creates the file, which `RawDb` refuses to do, so the old tables are made
    // here first and `RawDb` comes in only to add the row.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE settings (id INTEGER PRIMARY KEY CHECK (id = 1), json TEXT NOT NULL);"
                           "CREATE TABLE jobs (id TEXT PRIMARY KEY, json TEXT NOT NULL, updated_at INTEGER NOT NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    RawDb raw(file);
    raw.insert_blob(older.id.to_string(), write_job_json(older), true, 5);
  }
  DownloadJob kept = job_with(2, 10);
  // Both numbers are above the largest signed 64-bit value, which is what an SQLite INTEGER can
  // hold. They come back equal only if the store maps unsigned to signed and back without clamping
  // or rounding.
  kept.output = wendrill_core::FileIdentity{UINT64_MAX, (1ull << 63) + 7};
  {
    Store store = open_or_die(file);
    auto jobs = load_jobs(store);
    ASSERT_TRUE(jobs) << jobs.error().message;
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_FALSE((*jobs)[0].output);
    EXPECT_EQ((*jobs)[0].chunks, older.chunks);
    ASSERT_TRUE(wendrill_test::save_row(store, kept));
    ASSERT_TRUE(close_store(store));
  }
  // This second open finds the columns already there, so adding them has to be skipped when they
  // exist.
  Store again = open_or_die(file);
  auto jobs = load_jobs(again);
  ASSERT_TRUE(jobs) << jobs.error().message;
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].output, kept.output);
  EXPECT_FALSE((*jobs)[1].output);
  RawDb raw(file);
  EXPECT_EQ(raw.text("SELECT json FROM jobs WHERE updated_at = 10").find("output"), std::string::npos)
      << "the identity is kept in the JSON text too";
}

TEST(Store, LoadCorrectsInterruptedJobsAndMissingPlan) {
  TempDir dir;
  Store store = open_or_die(dir.path() / "wendrill.db");
  struct Case {
    JobStatus stored;
    JobStatus loaded;
  } statuses[] = {
      {JobStatus::Queued, JobStatus::Queued},       {JobStatus::Connecting, JobStatus::Paused},
      {JobStatus::Downloading, JobStatus::Paused},  {JobStatus::Paused, JobStatus::Paused},
      {JobStatus::Completed, JobStatus::Completed}, {JobStatus::Failed, JobStatus::Failed},
      {JobStatus::Cancelled, JobStatus::Cancelled},
  };
  std::uint8_t n = 1;
  for (const auto& c : statuses) {
    // The times fall as `n` rises, 999 down to 993, so the newest-first load returns the jobs in
    // the order of the table and index `i` matches on both sides.
    DownloadJob job = job_with(n, 1000 - n);
    job.status = c.stored;
    job.speed_bps = 5000;
    job.eta_secs = 7;
    ASSERT_TRUE(wendrill_test::save_row(store, job));
    ++n;
  }
  auto jobs = load_jobs(store);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ((*jobs)[i].status, statuses[i].loaded) << i;
    // Only a job whose status was corrected loses its speed; the others keep the stored 5000. The
    // remaining time stays at 7 in both cases.
    const bool moved = statuses[i].stored != statuses[i].loaded;
    EXPECT_EQ((*jobs)[i].speed_bps, moved ? 0u : 5000u) << i;
    EXPECT_EQ((*jobs)[i].eta_secs, std::optional<std::uint64_t>(7)) << i;
  }

  // A file job without a plan resumes as one range; a stream has no ranges.
  TempDir dir2;
  // A database of its own, so the seven rows above do not shift the indexes used below.
  Store plans = open_or_die(dir2.path() / "wendrill.db");
  // With 1000 bytes in total and 300 done, the load makes a single range 0 to 999 with 300 done.
  // The last byte is the total minus one.
  DownloadJob sized = job_with(1, 40);
  sized.chunks.clear();
  sized.total_bytes = 1000;
  sized.downloaded_bytes = 300;
  // Zero minus one would wrap round in an unsigned number, so an empty file needs its own case: a
  // range that ends at 0, not at a huge offset.
  DownloadJob empty = job_with(2, 30);
  empty.chunks.clear();
  empty.total_bytes = 0;
  empty.downloaded_bytes = 0;
  // With no total there is no last byte to compute, so the plan stays empty.
  DownloadJob unknown = job_with(3, 20);
  unknown.chunks.clear();
  unknown.total_bytes.reset();
  DownloadJob stream = job_with(4, 10);
  stream.chunks.clear();
  stream.kind = JobKind::Hls;
  // The stream has a size on purpose: its kind, not a missing total, must be what keeps the plan
  // empty.
  stream.total_bytes = 500;
  for (const auto* j : {&sized, &empty, &unknown, &stream}) ASSERT_TRUE(wendrill_test::save_row(plans, *j));
  jobs = load_jobs(plans);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 4u);
  EXPECT_EQ((*jobs)[0].chunks, (std::vector<ChunkState>{{0, 0, 999, 300}}));
  EXPECT_EQ((*jobs)[1].chunks, (std::vector<ChunkState>{{0, 0, 0, 0}}));
  EXPECT_TRUE((*jobs)[2].chunks.empty());
  EXPECT_TRUE((*jobs)[3].chunks.empty());
}

TEST(Store, CorruptJobRowsAreSkippedWithAWarningAndKept) {
  TempDir dir;
  const fs::path file = dir.path() / "wendrill.db";
  Store store = open_or_die(file);
  ASSERT_TRUE(wendrill_test::save_row(store, job_with(1, 50)));
  ASSERT_TRUE(wendrill_test::save_row(store, job_with(2, 10)));
  {
    RawDb raw(file);
    // The times 40 down to 15 lie between the good rows at 50 and 10. A load that stopped at the
    // first bad row would miss the last good one, and the warnings come in this same order, which
    // is what `lines[0]` to `lines[4]` rely on.
    raw.insert_blob("bad-json", "{not json", true, 40);
    raw.insert_blob("no-id", "{\"url\":\"x\"}", true, 30);
    // The JSON itself is a valid job; the row is refused because the value is a BLOB and not text.
    raw.insert_blob("blob", write_job_json(job_with(3, 25)), false, 25);
    raw.insert_blob("bad-utf8", "{\"url\":\"\xff\xfe\"}", true, 20);
    raw.insert_blob("empty", "", true, 15);
  }
  std::optional<wendrill_test::LogCapture> log(std::in_place, "wendrill::store");
  auto jobs = load_jobs(store);
  const auto lines = log->lines("");
  // Capturing ends before the assertions, once the lines have been copied out.
  log.reset();
  ASSERT_TRUE(jobs) << jobs.error().message;
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].updated_at, 50);
  EXPECT_EQ((*jobs)[1].updated_at, 10);
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) EXPECT_NE(line.find("skipping corrupt job row"), std::string::npos) << line;
  EXPECT_NE(lines[0].find("at line 1 column"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("missing field `id`"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("does not hold text"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("not hold valid UTF-8"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("EOF while parsing a value"), std::string::npos) << lines[4];
  RawDb raw(file);
  // Two good rows and five bad ones: skipping a row must not delete it, so its contents can still
  // be recovered.
  EXPECT_EQ(raw.text("SELECT count(*) FROM jobs"), "7");
}

TEST(Store, BadSettingsRowFailsTheLoadAndStaysUnchanged) {
  // Three ways to fail: no text at all, text after the end of the object, and well-formed JSON
  // that still does not make a settings record. Unlike a bad job row, which is skipped, a bad
  // settings row fails the whole load, so defaults are not passed off as the user's choice.
  const char* rows[] = {"", "{}x", R"({"download_dir":"","default_chunks":8,"max_concurrent":6})"};
  for (const char* row : rows) {
    TempDir dir;
    const fs::path file = dir.path() / "wendrill.db";
    Store store = open_or_die(file);
    RawDb raw(file);
    ASSERT_EQ(raw.exec(std::string("INSERT INTO settings (id, json) VALUES (1, '") + row + "')"), SQLITE_OK);
    auto settings = load_settings(store);
    ASSERT_FALSE(settings) << row;
    EXPECT_NE(settings.error().message.find(" at line "), std::string::npos) << settings.error().message;
    EXPECT_EQ(raw.text("SELECT json FROM settings"), row);
  }
  TempDir dir;
  const fs::path file = dir.path() / "wendrill.db";
  Store store = open_or_die(file);
  RawDb raw(file);
  // The x'..' literal stores a BLOB, so this load meets a value of the wrong type.
  ASSERT_EQ(raw.exec("INSERT INTO settings (id, json) VALUES (1, x'7b7d')"), SQLITE_OK);
  EXPECT_FALSE(load_settings(store));
}

TEST(Store, PathsAreFilesNeverUris) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  // Taken as a URI, this would name a file `data` with a read-only option. Taken as a path, it is
  // a folder with an odd name and the database inside, and the save below succeeds.
  auto store = open_store("file:data?mode=ro/wendrill.db");
  ASSERT_TRUE(store) << store.error().message;
  // Written, and closed, where the relative path still leads to the same file.
  EXPECT_TRUE(save_settings(*store, default_settings()));
  EXPECT_TRUE(close_store(*store));
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(dir.path() / "file:data?mode=ro" / "wendrill.db"));

  fs::current_path(dir.path());
  auto bare = open_store("wendrill.db");  // no folder part
  // The working directory belongs to the whole process, so it is put back before the assertion can
  // leave the test early.
  fs::current_path(cwd);
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_TRUE(fs::exists(dir.path() / "wendrill.db"));

  // The byte 0xFF cannot occur in UTF-8, the encoding SQLite expects for file names, so the path
  // is refused.
  EXPECT_FALSE(open_store(std::string("bad\xff/wendrill.db")));
  // The folder cannot be made: the OS's own text comes back.
  const fs::path blocker = dir.path() / "blocker";
  ASSERT_TRUE(wendrill_test::write_file(blocker, "x"));
  // `blocker` is a plain file, so making the folder `sub` beneath it fails with "not a directory".
  auto failed = open_store(blocker / "sub" / "wendrill.db");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, std::make_error_code(std::errc::not_a_directory).message());
}

TEST(Store, ExclusiveLockElsewhereFailsAfterTheBusyTimeout) {
  TempDir dir;
  const fs::path file = dir.path() / "wendrill.db";
  Store store = open_or_die(file);
  RawDb other(file);
  // Holds the write lock from another connection, so the store's save has to wait for it and then
  // give up.
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  auto saved = wendrill_test::save_row(store, job_with(1, 1));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lock goes before the assertions, and the save further down needs it gone to succeed.
  other.exec("ROLLBACK");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "database is locked");
  EXPECT_FALSE(saved.error().damaged);  // a lock is no reason to set the file aside
  // The lower bound proves the save waited for the lock instead of failing at once; the upper one
  // is loose so a slow machine still passes.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::seconds(30));
  // The failure lasts until a write works again.
  EXPECT_EQ(store_write_problem(store), std::optional<std::string>("database is locked"));
  EXPECT_TRUE(wendrill_test::save_row(store, job_with(1, 1)));
  EXPECT_EQ(store_write_problem(store), std::nullopt);
}

TEST(Store, CurrentRecordsSavedFromManyThreadsNeverGoBack) {
  TempDir dir;
  const fs::path file = dir.path() / "wendrill.db";
  Store store = open_or_die(file);
  RawDb raw(file);
  // The database itself refuses a row that goes back, so any such write fails the save.
  ASSERT_EQ(raw.exec("CREATE TRIGGER forward BEFORE UPDATE ON jobs WHEN "
                     "json_extract(NEW.json, '$.downloaded_bytes') < json_extract(OLD.json, '$.downloaded_bytes') "
                     "BEGIN SELECT RAISE(ABORT, 'row went back'); END"),
            SQLITE_OK);
  std::mutex mutex;
  DownloadJob record = job_with(1, 10);
  record.downloaded_bytes = 0;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, saves{0};
  // Each change waits for one more save, so saves and changes interleave.
  std::thread advancing([&] {
    for (std::uint64_t n = 1; n <= 300; ++n) {
      // The count is read before the change, so a save that finishes right after it is not missed.
      // That save may still have read the earlier number, which is fine: the point is only to mix
      // changes and saves.
      const int before = saves;
      {
        std::lock_guard lock(mutex);
        record.downloaded_bytes = n;
      }
      while (saves == before) std::this_thread::yield();
    }
    done = true;
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&] {
      while (!done) {
        // The record is handed over as a callback, so the store can read it at the moment of its
        // turn to write. If each thread read first and queued later, one could read 5, another
        // read and write 6, and the late 5 would hit the trigger.
        auto saved = save_current_job(store, [&]() -> std::optional<DownloadJob> {
          std::lock_guard lock(mutex);
          return record;
        });
        // An error and a false result both count: false means no record was written, and here
        // there is always one.
        if (!saved || !*saved) ++failures;
        // Failed saves are counted too; otherwise `advancing` would wait forever once saves
        // stopped working.
        ++saves;
      }
    });
  }
  advancing.join();
  for (auto& t : savers) t.join();
  EXPECT_EQ(failures, 0);
  // The threads may have stopped before anyone saved 300, so one last save settles it. All threads
  // are joined, so the record is read without the mutex.
  ASSERT_TRUE(save_current_job(store, [&]() -> std::optional<DownloadJob> { return record; }));
  EXPECT_EQ(raw.text("SELECT json_extract(json, '$.downloaded_bytes') FROM jobs"), "300");

  // A job that is gone writes nothing.
  auto gone = save_current_job(store, [] { return std::optional<DownloadJob>(); });
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(raw.text("SELECT count(*) FROM jobs"), "1");
}

TEST(Store, ConcurrentSavesFromSeveralThreads) {
  TempDir dir;
  const fs::path file = dir.path() / "wendrill.db";
  Store store = open_or_die(file);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The store is captured by value, and rows written through the copies are read through the
    // original below: copies of a `Store` share one database.
    threads.emplace_back([store, t, &failures] {
      for (int i = 0; i < 25; ++i) {
        // The ids run from 0 to 149, which fits the byte and gives each job its own row. Each is
        // saved twice, with times 0 to 24 and then 1000 to 1024, so a first save landing last
        // would show as a time under 1000.
        DownloadJob job = job_with(static_cast<std::uint8_t>(t * 25 + i), i);
        if (!wendrill_test::save_row(store, job)) ++failures;
        job.updated_at = i + 1000;
        if (!wendrill_test::save_row(store, job)) ++failures;
        if (i % 5 == 0 && !save_settings(store, default_settings())) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto jobs = load_jobs(store);
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->size(), 150u);
  for (const auto& j : *jobs) EXPECT_GE(j.updated_at, 1000);
}

// The rows a database file holds, read by a connection of its own.
struct FileRows {
  std::string settings;
  std::vector<std::string> job_ids;  // ascending
};

FileRows rows_in(const fs::path& file) {
  FileRows rows;
  RawDb raw(file);
  rows.settings = raw.text("SELECT json FROM settings WHERE id = 1");
  for (int i = 0;; ++i) {
    // `text` returns one value per query, so the rows are walked by offset until an empty result
    // marks the end.
    std::string id = raw.text("SELECT id FROM jobs ORDER BY id LIMIT 1 OFFSET " + std::to_string(i));
    if (id.empty()) break;
    rows.job_ids.push_back(std::move(id));
  }
  return rows;
}

std::string job_json_in(const fs::path& file, const DownloadJob& job) {
  RawDb raw(file);
  return raw.text("SELECT json FROM jobs WHERE id = '" + job.id.to_string() + "'");
}

std::vector<std::string> ids_of(std::vector<DownloadJob> jobs) {
  std::vector<std::string> ids;
  for (const auto& j : jobs) ids.push_back(j.id.to_string());
  // Sorted to match `rows_in`, which reads ids in ascending order; load order would differ.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Another database with one row of its own, as a copy put in place would be.
void make_other_database(const fs::path& file, const DownloadJob& job) {
  Store other = open_or_die(file);
  ASSERT_TRUE(wendrill_test::save_row(other, job));
}

// Bytes that are no database, the same on every run.
std::string noise(std::size_t n) {
  std::string bytes(n, '\0');
  // The bytes start 13, 151 and so on, which is not the text an SQLite file begins with.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
  return bytes;
}

// The one file set aside in `folder`; empty when there is none, or more than one.
fs::path set_aside_in(const fs::path& folder) {
  fs::path found;
  int n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The log files set aside with a database carry the same prefix, so they are left out, or one
    // database would be counted up to three times. Two real ones give an empty path, which fails
    // the callers that expect exactly one.
    if (name.starts_with("wendrill.db.broken-") && !name.ends_with("-wal") && !name.ends_with("-shm")) {
      found = entry.path();
      ++n;
    }
  }
  return n == 1 ? found : fs::path();
}

TEST(Store, ALostDatabaseFileIsFollowedByANewOneWithTheSettingsAndEveryJob) {
  constexpr const char* kFollowed = "database file is gone or replaced";
  constexpr const char* kSetAside = "database file cannot be kept; set aside";
  struct Case {
    const char* name;
    void (*lose)(const fs::path& file, const DownloadJob& stranger);
    bool stranger_stays;               // the replacement's own row is kept beside ours
    const char* warning;               // what the log says
    std::optional<std::string> aside;  // set aside: the bytes the file set aside holds (empty: any)
  };
  const Case cases[] = {
      {"deleted with its log files",
       [](const fs::path& f, const DownloadJob&) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(f.string() + suffix);
       },
       false, kFollowed, std::nullopt},
      {"deleted, its log files left", [](const fs::path& f, const DownloadJob&) { fs::remove(f); }, false, kFollowed,
       std::nullopt},
      {"its folder deleted", [](const fs::path& f, const DownloadJob&) { fs::remove_all(f.parent_path()); }, false,
       kFollowed, std::nullopt},
      {"replaced by another database",
       [](const fs::path& f, const DownloadJob& stranger) {
         const fs::path elsewhere = f.parent_path().parent_path() / "other.db";
         make_other_database(elsewhere, stranger);
         // Only the main file is moved, so the stranger's row has to be in it already. The `-wal`
         // and `-shm` files of the database it replaces stay beside it and do not belong to it.
         fs::rename(elsewhere, f);
         for (const char* suffix : {"-wal", "-shm"}) fs::remove(elsewhere.string() + suffix);
       },
       true, kFollowed, std::nullopt},
      {"replaced by a file that is no database",
       [](const fs::path& f, const DownloadJob&) {
         const fs::path elsewhere = f.parent_path() / "noise.bin";
         ASSERT_TRUE(wendrill_test::write_file(elsewhere, noise(8192)));
         // The rename puts a different file at the path while the store's open handle still leads
         // to the old one. The cases that write in place keep the same file and change its
         // contents instead.
         fs::rename(elsewhere, f);
       },
       false, kSetAside, noise(8192)},
      {"cut short in place", [](const fs::path& f, const DownloadJob&) { ASSERT_EQ(::truncate(f.c_str(), 0), 0); },
       false, kSetAside, std::string()},
      {"overwritten in place",
       [](const fs::path& f, const DownloadJob&) {
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         // An SQLite file starts with a header of 100 bytes, so this destroys the header and
         // leaves the pages after it. Opening for both reading and writing keeps the rest of the
         // file from being cut off.
         io.write(noise(100).data(), 100);
       },
       false, kSetAside, std::string()},
      {"its log removed", [](const fs::path& f, const DownloadJob&) { fs::remove(f.string() + "-wal"); }, false,
       kSetAside, std::string()},
      {"its log replaced",
       [](const fs::path& f, const DownloadJob&) {
         const fs::path elsewhere = f.parent_path() / "noise.bin";
         ASSERT_TRUE(wendrill_test::write_file(elsewhere, noise(4096)));
         fs::rename(elsewhere, f.string() + "-wal");
       },
       false, kSetAside, std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "data/wendrill.db";
    // Without folds, the rows saved here are still in the log when the file is lost.
    Store store = open_or_die(file, kNoFolds);
    AppSettings settings = default_settings();
    settings.download_dir = "/home/u/Wendrill downloads";
    settings.max_concurrent = 3;
    ASSERT_TRUE(save_settings(store, settings));
    ASSERT_TRUE(wendrill_test::save_row(store, job_with(1, 10)));
    // The engine's records: job 1 has moved on since its row was written, job 2 has no row yet.
    DownloadJob moved_on = job_with(1, 20);
    moved_on.downloaded_bytes = 1500;
    std::vector<DownloadJob> engine_jobs{moved_on, job_with(2, 15)};
    // The source refers to the vector itself, so jobs added to it later are seen as well.
    set_job_source(store, [&engine_jobs] { return engine_jobs; });
    int new_files = 0;
    set_new_file_hook(store, [&new_files] { ++new_files; });

    c.lose(file, job_with(9, 1));
    wendrill_test::LogCapture log("wendrill::store");
    // The loss comes to light on this first write after it, and the write must still succeed. Job
    // 3 joins `engine_jobs` only afterwards, so its row in the new database has to come from the
    // save itself.
    auto saved = wendrill_test::save_row(store, job_with(3, 30));
    ASSERT_TRUE(saved) << saved.error().message;
    engine_jobs.push_back(job_with(3, 30));
    ASSERT_TRUE(wendrill_test::save_row(store, job_with(4, 40)));  // the new file is followed from now on
    engine_jobs.push_back(job_with(4, 40));
    // One warning and one new file across two saves: the second save must find the new database in
    // order and not replace it again.
    EXPECT_EQ(log.count(c.warning), 1u);
    EXPECT_EQ(log.count("new database written"), 1u);
    EXPECT_EQ(new_files, 1);

    std::vector<DownloadJob> expected = engine_jobs;
    if (c.stranger_stays) expected.push_back(job_with(9, 1));
    const FileRows rows = rows_in(file);
    EXPECT_EQ(rows.settings, settings_to_json(settings));
    EXPECT_EQ(rows.job_ids, ids_of(expected));
    // The new row must come from the engine's record with 1500 bytes done, not from the old row
    // with 700. Job 2, which had no row before, gets one in the same way.
    EXPECT_EQ(job_json_in(file, moved_on), write_job_json(moved_on));

    // The bad file is kept as it was found, and the main window is told where.
    const fs::path aside = set_aside_in(file.parent_path());
    const auto notices = store_notices(store);
    if (c.aside) {
      ASSERT_FALSE(aside.empty());
      if (!c.aside->empty()) {
        EXPECT_EQ(wendrill_test::read_file(aside), *c.aside);
      }
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].kind, StoreNotice::Kind::SetAsideWhileRunning);
      EXPECT_EQ(notices[0].path, aside);
      EXPECT_EQ(log.lines("set_aside=" + aside.string()).size(), 1u);
    } else {
      EXPECT_TRUE(aside.empty()) << aside;
      EXPECT_TRUE(notices.empty());
    }

    // What the next start reads.
    Store next = open_or_die(file);
    auto loaded = load_settings(next);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, settings);
    auto jobs = load_jobs(next);
    ASSERT_TRUE(jobs);
    EXPECT_EQ(ids_of(*jobs), ids_of(expected));
  }
}

TEST(Store, WritesFailWhileNoNewDatabaseCanBeMadeAndTheNextOneTriesAgain) {
  TempDir dir;
  const fs::path file = dir / "data/wendrill.db";
  Store store = open_or_die(file, kNoFolds);
  ASSERT_TRUE(save_settings(store, default_settings()));
  set_job_source(store, [] { return std::vector<DownloadJob>{job_with(1, 10)}; });
  // The folder deleted, and a file of someone else's where it was: no folder can be made.
  fs::remove_all(dir / "data");
  ASSERT_TRUE(wendrill_test::write_file(dir / "data", std::string(8192, 'x')));

  auto saved = wendrill_test::save_row(store, job_with(2, 20));
  ASSERT_FALSE(saved);
  // The problem reported to the window is the text of the very error the save returned.
  EXPECT_EQ(store_write_problem(store), std::optional<std::string>(saved.error().message));
  EXPECT_FALSE(save_settings(store, default_settings()));                     // tried again on every write
  EXPECT_EQ(wendrill_test::read_file(dir / "data"), std::string(8192, 'x'));  // never written over

  fs::remove(dir / "data");
  ASSERT_TRUE(wendrill_test::save_row(store, job_with(2, 20)));
  EXPECT_EQ(store_write_problem(store), std::nullopt);
  // The settings were saved before the folder went, and the later attempt failed, so they must
  // come from what the store remembers. Job 1 was never saved and can come only from the job
  // source.
  const FileRows rows = rows_in(file);
  EXPECT_EQ(rows.settings, settings_to_json(default_settings()));
  EXPECT_EQ(rows.job_ids, ids_of({job_with(1, 10), job_with(2, 20)}));
}

// The job rows and the settings text in a copy of the database file alone, as a backup of
// that one file would hold them; -1 when the copy holds no job table.
std::pair<int, std::string> rows_in_a_copy_of(const fs::path& file, const fs::path& copy) {
  // `copy_file` refuses a target that exists, and log files left from an earlier copy would be
  // read together with the new one, so all three go first.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
  fs::copy_file(file, copy);
  RawDb raw(copy);
  const std::string count = raw.text("SELECT count(*) FROM jobs");
  return {count.empty() ? -1 : std::stoi(count), raw.text("SELECT json FROM settings WHERE id = 1")};
}

// What SQLite itself does to the file from another connection (folds of the log, a VACUUM
// that shrinks it, a reader that holds its snapshot across the store's writes and folds) is
// not a change behind the store's back; an older copy of the file written over it in place is.
TEST(Store, ChangesSQLiteMakesAreNoLossAndAnOlderCopyInPlaceIs) {
  struct Case {
    const char* name;
    // Runs between the store's writes and folds; `older` holds the file as first folded.
    void (*meanwhile)(const fs::path& file, const std::string& older);
    bool lost;
  };
  const Case cases[] = {
      {"another connection folds the log",
       [](const fs::path& f, const std::string&) {
         RawDb other(f);
         EXPECT_EQ(other.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
       },
       false},
      {"another connection vacuums and folds",
       [](const fs::path& f, const std::string&) {
         RawDb other(f);
         EXPECT_EQ(other.exec("VACUUM"), SQLITE_OK);
         EXPECT_EQ(other.exec("PRAGMA wal_checkpoint"), SQLITE_OK);
       },
       false},
      {"an older copy written over it in place",
       [](const fs::path& f, const std::string& older) {
         // Writes into the same file, so the path still leads to the file the store has open and
         // only the contents show the change.
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         io.write(older.data(), static_cast<std::streamsize>(older.size()));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "wendrill.db";
    std::vector<DownloadJob> engine_jobs;
    auto save = [&](const Store& store, std::uint8_t n) {
      // `updated_at` equals the job's number, which lets the clean-up below pick jobs by it.
      engine_jobs.push_back(job_with(n, n));
      ASSERT_TRUE(wendrill_test::save_row(store, engine_jobs.back()));
    };
    std::string older;
    {
      Store first = open_or_die(file, kNoFolds);
      for (std::uint8_t n = 1; n <= 3; ++n) save(first, n);
      ASSERT_TRUE(close_store(first));
      // Read after the close has folded the log, so these bytes alone hold jobs 1 to 3.
      older = wendrill_test::read_file(file);
    }
    {
      // Rows grow the file, and the ones removed free pages that a VACUUM gives back.
      Store second = open_or_die(file, kNoFolds);
      for (std::uint8_t n = 4; n <= 60; ++n) save(second, n);
      ASSERT_TRUE(delete_job_row(second, job_with(2, 2).id));
      for (std::uint8_t n = 5; n <= 60; ++n) ASSERT_TRUE(delete_job_row(second, job_with(n, n).id));
      // Mirrors the deletions above: jobs 1, 3 and 4 are left. With job 61 saved next, the reader
      // sees four rows.
      std::erase_if(engine_jobs, [](const DownloadJob& j) { return j.updated_at == 2 || j.updated_at >= 5; });
      ASSERT_TRUE(close_store(second));
    }
    Store store = open_or_die(file, kNoFolds);
    set_job_source(store, [&engine_jobs] { return engine_jobs; });
    save(store, 61);  // something in the log for another connection to fold

    // A reader holds its snapshot across what follows.
    RawDb reader(file);
    ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
    // A plain BEGIN takes no snapshot; the first read does. Without this query the reader would
    // hold nothing back.
    EXPECT_EQ(reader.text("SELECT count(*) FROM jobs"), "4");
    wendrill_test::LogCapture log("wendrill::store");
    c.meanwhile(file, older);
    save(store, 62);
    ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK);
    save(store, 63);
    ASSERT_TRUE(close_store(store));

    // The text is common to both warnings, gone or replaced and set aside, so any report of a loss
    // is counted.
    EXPECT_EQ(log.count("database file"), c.lost ? 1u : 0u);
    EXPECT_EQ(set_aside_in(dir.path()).empty(), !c.lost);
    // The rows must be complete in the lost case too: 1, 3, 4, 61, 62 and 63, though the older
    // copy knew nothing of the last four.
    EXPECT_EQ(rows_in(file).job_ids, ids_of(engine_jobs));
  }
}

TEST(Store, TheLogIsFoldedIntoTheFileOnceWritesSettleWithinAWhileAndAtTheEnd) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    // The first time runs from the latest write and the second from the first write not yet
    // folded. Each of the first two cases sets the other time to an hour, so only one of them can
    // cause the fold.
    CheckpointTimes times;
    bool close;
  } cases[] = {
      {"writes settled", {milliseconds(200), hours(1)}, false},
      {"writes not settled: a while after the first", {hours(1), milliseconds(200)}, false},
      {"the store closed", kNoFolds, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "wendrill.db";
    Store store = open_or_die(file, c.times);
    AppSettings settings = default_settings();
    settings.max_concurrent = 2;
    ASSERT_TRUE(save_settings(store, settings));
    for (std::uint8_t n = 1; n <= 3; ++n) ASSERT_TRUE(wendrill_test::save_row(store, job_with(n, n)));
    const std::pair<int, std::string> whole{3, settings_to_json(settings)};
    if (c.close) {
      // The copy leaves out the log, so before any fold it must lack something; otherwise the
      // final check would pass without a fold.
      EXPECT_NE(rows_in_a_copy_of(file, dir / "copy.db"), whole);  // all of it still in the log
      auto closed = close_store(store);
      ASSERT_TRUE(closed) << closed.error().message;
      EXPECT_FALSE(fs::exists(file.string() + "-wal"));
      auto late = wendrill_test::save_row(store, job_with(4, 4));
      ASSERT_FALSE(late);
      EXPECT_NE(late.error().message.find("closed"), std::string::npos) << late.error().message;
    }
    // Each try takes a fresh copy. One caught in the middle of a fold just fails to match and is
    // taken again.
    EXPECT_TRUE(wendrill_test::eventually([&] { return rows_in_a_copy_of(file, dir / "copy.db") == whole; },
                                          std::chrono::seconds(20)));
  }
}

TEST(Store, AStoreNeverOpenedRefusesEveryWriteWithItsReason) {
  TempDir dir;
  Store store = unopened_store(dir / "wendrill.db", StoreError{"unable to open database file", false, true});
  auto saved = save_settings(store, default_settings());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "unable to open database file");
  EXPECT_FALSE(wendrill_test::save_row(store, job_with(1, 1)));
  EXPECT_FALSE(check_store_writable(store));
  // The reason given at the start counts as a standing write problem, so the window can show it
  // like a failed save.
  EXPECT_EQ(store_write_problem(store), std::optional<std::string>("unable to open database file"));
  EXPECT_FALSE(fs::exists(dir / "wendrill.db"));  // nothing is made in its place
  EXPECT_TRUE(close_store(store));
}

TEST(Store, AnUnreadableDatabaseIsSetAsideWithItsLogFilesAndNothingIsReplaced) {
  TempDir dir;
  const fs::path file = dir / "wendrill.db";
  // The number is the time passed to `set_aside_database`, which makes the name predictable here.
  const std::string base = file.string() + ".broken-1700000000";
  // A database whose log files are still there, as after a crash.
  ASSERT_TRUE(wendrill_test::write_file(file, "not a database"));
  ASSERT_TRUE(wendrill_test::write_file(file.string() + "-wal", "wal bytes"));
  ASSERT_TRUE(wendrill_test::write_file(file.string() + "-shm", "shm bytes"));
  auto aside = set_aside_database(file, 1700000000);
  ASSERT_TRUE(aside) << aside.error().message;
  EXPECT_EQ(aside->string(), base);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.string() + "-wal"));
  EXPECT_FALSE(fs::exists(file.string() + "-shm"));
  EXPECT_EQ(wendrill_test::read_file(base), "not a database");
  // SQLite looks for a log under the database's own name plus `-wal`, so the files must be renamed
  // alike, or the rows still in the log would no longer belong to the database set aside.
  EXPECT_EQ(wendrill_test::read_file(base + "-wal"), "wal bytes");
  EXPECT_EQ(wendrill_test::read_file(base + "-shm"), "shm bytes");

  // Within the same second again, without log files: the first stays as it was.
  ASSERT_TRUE(wendrill_test::write_file(file, "second"));
  auto again = set_aside_database(file, 1700000000);
  ASSERT_TRUE(again) << again.error().message;
  // The name for this second is taken, so a counter is added instead of writing over the first
  // file.
  EXPECT_EQ(again->string(), base + "-2");
  EXPECT_EQ(wendrill_test::read_file(base), "not a database");
  EXPECT_EQ(wendrill_test::read_file(base + "-2"), "second");
  EXPECT_FALSE(fs::exists(base + "-2-wal"));

  // With no file there is nothing to set aside, and the call reports an error instead of a path
  // that does not exist.
  EXPECT_FALSE(set_aside_database(dir / "missing.db", 1700000000));
}

}  // namespace
}  // namespace wendrill
