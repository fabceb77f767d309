// The job set's rules for every caller against a real engine, a real database file and a
// loopback server: what is registered, stored and kept on disk after each change, while
// the store takes writes, keeps its rows, or refuses every write.
#include "app/job_set.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/task.h"
#include "store/store.h"
#include "support/engine_harness.h"
#include "support/http_test_server.h"
#include "support/saved_row.h"
#include "support/temp_dir.h"

namespace wendrill {
namespace {

namespace wc = wendrill_core;
namespace fs = std::filesystem;
using wendrill_test::exec_sql;

enum class Caller { AddFromApi, AddFromWindow, Remove, Relink };
enum class StoreState { Writable, KeepsRows, RefusesWrites };

const char* name_of(Caller c) {
  switch (c) {
    case Caller::AddFromApi: return "add from the API";
    case Caller::AddFromWindow: return "add from the window";
    case Caller::Remove: return "remove with its file";
    case Caller::Relink: return "re-link";
  }
  return "";
}

const char* name_of(StoreState s) {
  switch (s) {
    case StoreState::Writable: return "writable";
    case StoreState::KeepsRows: return "keeps its rows";
    case StoreState::RefusesWrites: return "refuses writes";
  }
  return "";
}

// What is left once the call returned.
struct After {
  bool ok;           // the call answered its record
  bool registered;   // the engine holds the job
  bool row;          // the store holds its row
  bool file;         // its file is on disk (Remove only; the others leave it unchecked)
  bool store_error;  // the answer names the store's refusal
};

class JobSetTable : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.on_any(wendrill_test::pattern_handler({.size = 4096}));
    auto opened = open_store(db_path());
    ASSERT_TRUE(opened.ok());
    store_.emplace(std::move(*opened));
    settings_.download_dir = h_.download_dir().string();
  }
  fs::path db_path() const { return dir_.path() / "wendrill.db"; }
  bool has_row(const wc::Uuid& id) {
    auto rows = load_jobs(*store_);
    if (!rows) return false;
    for (const auto& j : *rows)
      if (j.id == id) return true;
    return false;
  }
  void set_store(StoreState s) {
    if (s == StoreState::KeepsRows) {
      ASSERT_TRUE(exec_sql(db_path(), wendrill_test::kKeepJobRows));
    }
    if (s == StoreState::RefusesWrites) {
      ASSERT_TRUE(exec_sql(db_path(), wendrill_test::kRefuseJobWrites));
    }
  }
  wc::NewDownload request(const std::string& name) {
    wc::NewDownload r;
    r.url = server_.url("/" + name);
    return r;
  }
  // A completed job, stored, for the calls that change an existing one.
  wc::DownloadJob stored_completed(const std::string& name) {
    auto job = h_.create(request(name));
    job = h_.wait_for_status(job.id, wc::JobStatus::Completed);
    EXPECT_TRUE(wendrill_test::save_row(*store_, job));
    return job;
  }

  After run(Caller caller, StoreState state) {
    const std::string name =
        "c" + std::to_string(static_cast<int>(caller)) + "s" + std::to_string(static_cast<int>(state));
    if (caller == Caller::AddFromApi || caller == Caller::AddFromWindow) {
      set_store(state);
      const AddFrom from = caller == Caller::AddFromApi ? AddFrom::Api : AddFrom::Window;
      auto added =
          wc::block_on(h_.runtime(), add_new_download(h_.engine(), *store_, settings_, request(name + ".bin"), from));
      if (!added) {
        return {false, false, false, false, !added.error().store_message.empty()};
      }
      const wc::Uuid id = added->id;
      h_.wait_for_status(id, wc::JobStatus::Completed);
      return {true, wc::get_job(h_.engine(), id).ok(), has_row(id), false, false};
    }
    const wc::DownloadJob job = stored_completed(name + ".bin");
    set_store(state);
    if (caller == Caller::Remove) {
      RemovedDownload removed = wc::block_on(h_.runtime(), remove_download(h_.engine(), *store_, job.id, true));
      return {removed.job.ok(), wc::get_job(h_.engine(), job.id).ok(), has_row(job.id), fs::exists(job.save_path),
              removed.row_error.has_value()};
    }
    auto relinked = wc::block_on(
        h_.runtime(), relink_download(h_.engine(), *store_, job.id, server_.url("/" + name + ".bin?fresh=1"), {}));
    // The row follows the new link only when the store took the save.
    auto rows = load_jobs(*store_);
    bool fresh_row = false;
    if (rows) {
      for (const auto& j : *rows)
        if (j.id == job.id) fresh_row = j.url.ends_with("?fresh=1");
    }
    return {relinked.ok(), wc::get_job(h_.engine(), job.id).ok(), fresh_row, false, false};
  }

  wendrill_test::TempDir dir_{"wendrill-job-set"};
  wendrill_test::EngineHarness h_;
  wendrill_test::HttpTestServer server_;
  std::optional<Store> store_;
  AppSettings settings_;
};

TEST_F(JobSetTable, EveryCallerUnderEveryStoreState) {
  const struct {
    Caller caller;
    StoreState state;
    After after;
  } cases[] = {
      // ok, registered, row, file, store_error
      {Caller::AddFromApi, StoreState::Writable, {true, true, true, false, false}},
      // The API's job is stored before it starts: a refused row is answered, nothing runs.
      {Caller::AddFromApi, StoreState::RefusesWrites, {false, false, false, false, true}},
      {Caller::AddFromWindow, StoreState::Writable, {true, true, true, false, false}},
      // The window's job starts first; the store banner, not the form, shows the refusal.
      {Caller::AddFromWindow, StoreState::RefusesWrites, {true, true, false, false, false}},
      {Caller::Remove, StoreState::Writable, {true, false, false, false, false}},
      // The row goes before the file: a row the store keeps keeps its file.
      {Caller::Remove, StoreState::KeepsRows, {true, false, true, true, true}},
      {Caller::Relink, StoreState::Writable, {true, true, true, false, false}},
      {Caller::Relink, StoreState::RefusesWrites, {true, true, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.caller)) + ", the store " + name_of(c.state));
    // Each case on a fresh store: the triggers of one case do not reach the next.
    ASSERT_TRUE(exec_sql(db_path(),
                         "DROP TRIGGER IF EXISTS keep; DROP TRIGGER IF EXISTS refuse_insert; "
                         "DROP TRIGGER IF EXISTS refuse_update"));
    const After got = run(c.caller, c.state);
    EXPECT_EQ(got.ok, c.after.ok);
    EXPECT_EQ(got.registered, c.after.registered);
    EXPECT_EQ(got.row, c.after.row);
    if (c.caller == Caller::Remove) {
      EXPECT_EQ(got.file, c.after.file);
    }
    EXPECT_EQ(got.store_error, c.after.store_error);
  }
}

}  // namespace
}  // namespace wendrill
