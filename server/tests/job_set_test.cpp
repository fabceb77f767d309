// The job set's rules for every caller, each through its own road (the API's handlers, the
// window's operations, the auto-delete pass), against a real engine, a real database file
// and a loopback server: what is registered, stored and kept on disk after each change,
// and whether the caller's answer names the store, while the store takes writes, keeps its
// rows, refuses new and changed rows, or cannot be written at all.
#include "app/job_set.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/handlers.h"
#include "app/app_state.h"
#include "job/job_ops.h"
#include "main/window_job_ops.h"
#include "runtime/task.h"
#include "scheduler/auto_delete.h"
#include "store/store.h"
#include "support/recording_hooks.h"
#include "support/engine_harness.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/saved_row.h"
#include "support/temp_dir.h"

namespace wendrill {
namespace {

namespace wc = wendrill_core;
namespace fs = std::filesystem;
using wendrill_test::exec_sql;

enum class Caller { ApiAdd, WindowAdd, ApiRemove, WindowRemove, AutoDelete, Relink };
enum class StoreState { Writable, KeepsRows, RefusesRows, Unwritable };

const char* name_of(Caller c) {
  switch (c) {
    case Caller::ApiAdd: return "the API's add";
    case Caller::WindowAdd: return "the window's add";
    case Caller::ApiRemove: return "the API's remove with the file";
    case Caller::WindowRemove: return "the window's remove with the file";
    case Caller::AutoDelete: return "auto-delete";
    case Caller::Relink: return "re-link";
  }
  return "";
}

const char* name_of(StoreState s) {
  switch (s) {
    case StoreState::Writable: return "writable";
    case StoreState::KeepsRows: return "keeps its rows";
    case StoreState::RefusesRows: return "refuses new and changed rows";
    case StoreState::Unwritable: return "cannot be written";
  }
  return "";
}

// The store's own text in each state that refuses something.
constexpr const char* kUnwritableText = "attempt to write a readonly database";
std::string store_text(StoreState s) {
  switch (s) {
    case StoreState::KeepsRows: return "row kept";
    case StoreState::RefusesRows: return "store refuses writes";
    case StoreState::Unwritable: return kUnwritableText;
    case StoreState::Writable: break;
  }
  return "(none)";
}

// What is left once the call returned.
struct After {
  bool ok;           // the caller's answer was a success (auto-delete: it logged no warning)
  bool registered;   // the engine holds the job
  bool row;          // the store holds its row (Relink: the row with the new link)
  bool file;         // its file is on disk (removals only; the others leave it unchecked)
  bool store_error;  // the answer shows the store's text (auto-delete: logs it)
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
  std::optional<wc::DownloadJob> row_of(const wc::Uuid& id) {
    auto rows = load_jobs(*store_);
    if (!rows) return std::nullopt;
    for (const auto& j : *rows)
      if (j.id == id) return j;
    return std::nullopt;
  }
  // The store the callers are handed: the database file, with triggers in it, or, when it
  // cannot be written, a store whose every write fails as on a read-only file.
  Store set_store(StoreState s) {
    if (s == StoreState::KeepsRows) {
      EXPECT_TRUE(exec_sql(db_path(), wendrill_test::kKeepJobRows));
    }
    if (s == StoreState::RefusesRows) {
      EXPECT_TRUE(exec_sql(db_path(), wendrill_test::kRefuseJobWrites));
    }
    if (s == StoreState::Unwritable) return unopened_store(db_path(), StoreError{kUnwritableText});
    return *store_;
  }
  AppState app_state(const Store& store) {
    return AppState{h_.engine(),
                    store,
                    std::make_shared<SettingsCell>(settings_),
                    std::make_shared<PendingCaptures>(),
                    std::make_shared<CaptureTimes>(),
                    std::make_shared<SharedPowerState>()};
  }
  wc::NewDownload request(const std::string& name) {
    wc::NewDownload r;
    r.url = server_.url("/" + name);
    return r;
  }
  // A completed job, stored, for the calls that change an existing one; due for
  // auto-delete at once.
  wc::DownloadJob stored_completed(const std::string& name) {
    wc::NewDownload r = request(name);
    r.auto_delete_after_secs = 0;
    auto job = h_.create(std::move(r));
    job = h_.wait_for_status(job.id, wc::JobStatus::Completed);
    EXPECT_TRUE(wendrill_test::save_row(*store_, job));
    return job;
  }

  After add(Caller caller, StoreState state, const std::string& name) {
    const Store store = set_store(state);
    const AppState app = app_state(store);
    std::optional<wc::Uuid> id;
    std::optional<std::string> refusal;
    if (caller == Caller::ApiAdd) {
      auto added = wc::block_on(h_.runtime(), add_job(ApiState(app, ApiEffects{}), request(name)));
      if (added) id = added->id;
      if (!added && added.error().status == 500) refusal = added.error().message;
    } else {
      auto added = wendrill_test::answer_of(job_operations(app, h_.runtime()).create_job(request(name)));
      if (added) id = added->id;
      if (!added) refusal = added.error().text;
    }
    const bool store_error = refusal == store_text(state);
    if (!id) return {false, false, false, false, store_error};
    h_.wait_for_status(*id, wc::JobStatus::Completed);
    return {true, wc::get_job(h_.engine(), *id).ok(), row_of(*id).has_value(), false, store_error};
  }

  After change(Caller caller, StoreState state, const std::string& name) {
    const wc::DownloadJob job = stored_completed(name);
    const Store store = set_store(state);
    const AppState app = app_state(store);
    bool ok = false;
    std::optional<std::string> refusal;
    if (caller == Caller::ApiRemove) {
      ApiRequest req;
      req.method = "DELETE";
      req.id = job.id;
      req.delete_file = true;
      ApiResponse answer = wc::block_on(h_.runtime(), delete_download(ApiState(app, ApiEffects{}), std::move(req)));
      ok = answer.status == 200;
      if (answer.status == 500) refusal = nlohmann::json::parse(answer.body).at("error").get<std::string>();
    } else if (caller == Caller::WindowRemove) {
      auto removed = wendrill_test::answer_of(
          job_operations(app, h_.runtime()).remove_jobs({job.id}, true, std::make_shared<ui::CallProgress>()));
      if (!removed) refusal = removed.error().text;
      ok = removed.ok();
    } else if (caller == Caller::AutoDelete) {
      wendrill_test::LogCapture log("wendrill");
      wc::block_on(h_.runtime(), auto_delete_pass(h_.engine(), store, *job.delete_after));
      ok = log.count("auto-delete failed") + log.count("auto-delete db cleanup failed") == 0;
      const auto lines = log.lines("auto-delete db cleanup failed");
      if (!lines.empty() && lines.front().find(store_text(state)) != std::string::npos) refusal = store_text(state);
    } else {
      auto relinked = wc::block_on(
          h_.runtime(), relink_download(h_.engine(), store, job.id, server_.url("/" + name + "?fresh=1"), {}));
      ok = relinked.ok();
    }
    // Relink: the row follows the new link only when the store took the save.
    const std::optional<wc::DownloadJob> row = row_of(job.id);
    const bool row_left = caller == Caller::Relink ? row && row->url.ends_with("?fresh=1") : row.has_value();
    return {ok, wc::get_job(h_.engine(), job.id).ok(), row_left, fs::exists(job.save_path),
            refusal == store_text(state)};
  }

  wendrill_test::TempDir dir_{"wendrill-job-set"};
  wendrill_test::EngineHarness h_;
  wendrill_test::HttpTestServer server_;
  std::optional<Store> store_;
  AppSettings settings_;
};

TEST_F(JobSetTable, EveryCallerUnderEveryStoreState) {
  using C = Caller;
  using S = StoreState;
  const struct {
    Caller caller;
    StoreState state;
    After after;
  } cases[] = {
      // ok, registered, row, file, store_error
      {C::ApiAdd, S::Writable, {true, true, true, false, false}},
      // The API's job is stored before it starts: a refused row is answered, nothing runs.
      {C::ApiAdd, S::RefusesRows, {false, false, false, false, true}},
      {C::ApiAdd, S::Unwritable, {false, false, false, false, true}},
      {C::WindowAdd, S::Writable, {true, true, true, false, false}},
      // The window's job starts first; the store banner, not the form, shows the refusal.
      {C::WindowAdd, S::RefusesRows, {true, true, false, false, false}},
      {C::WindowAdd, S::Unwritable, {true, true, false, false, false}},
      // A remove while the store cannot be written changes nothing, whoever asks: the row
      // it keeps would bring the job back at the next start.
      {C::ApiRemove, S::Writable, {true, false, false, false, false}},
      {C::ApiRemove, S::Unwritable, {false, true, true, true, true}},
      {C::WindowRemove, S::Writable, {true, false, false, false, false}},
      {C::WindowRemove, S::Unwritable, {false, true, true, true, true}},
      {C::AutoDelete, S::Writable, {true, false, false, false, false}},
      {C::AutoDelete, S::Unwritable, {false, true, true, true, true}},
      // A row delete that fails after the check changes nothing either: the job stays
      // registered with its row and its file, and the answer says why.
      {C::ApiRemove, S::KeepsRows, {false, true, true, true, true}},
      {C::WindowRemove, S::KeepsRows, {false, true, true, true, true}},
      {C::AutoDelete, S::KeepsRows, {false, true, true, true, true}},
      {C::Relink, S::Writable, {true, true, true, false, false}},
      {C::Relink, S::RefusesRows, {true, true, false, false, false}},
      {C::Relink, S::Unwritable, {true, true, false, false, false}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.caller)) + ", the store " + name_of(c.state));
    // Each case on a fresh store and engine: what one case left does not reach the next.
    ASSERT_TRUE(exec_sql(db_path(),
                         "DROP TRIGGER IF EXISTS keep; DROP TRIGGER IF EXISTS refuse_insert; "
                         "DROP TRIGGER IF EXISTS refuse_update"));
    for (const wc::DownloadJob& left : wc::list_jobs(h_.engine())) (void)h_.remove(left.id, false);
    const std::string name = "case" + std::to_string(n++) + ".bin";
    const bool adds = c.caller == C::ApiAdd || c.caller == C::WindowAdd;
    const After got = adds ? add(c.caller, c.state, name) : change(c.caller, c.state, name);
    EXPECT_EQ(got.ok, c.after.ok);
    EXPECT_EQ(got.registered, c.after.registered);
    EXPECT_EQ(got.row, c.after.row);
    if (c.caller == C::ApiRemove || c.caller == C::WindowRemove || c.caller == C::AutoDelete) {
      EXPECT_EQ(got.file, c.after.file);
    }
    EXPECT_EQ(got.store_error, c.after.store_error);
  }
}

}  // namespace
}  // namespace wendrill
