// The settings hooks of the main window on the real engine and a real SQLite
// file: the page's change stores, pushes and replaces the settings, a store
// failure keeps the settings in force, the page's save and the waited-for
// changes ("Keep default", the skipped version) keep what changed elsewhere,
// and the listing hands back its result.
#include "main/settings_hooks.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>

#include "app/apply_settings.h"
#include "app/settings_update.h"
#include "runtime/task.h"
#include "support/engine_harness.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "ui/settings_model.h"

namespace wendrill {
namespace {

using namespace std::chrono_literals;

ui::SettingsChange whole(AppSettings next) {
  return [next](const AppSettings&) { return next; };
}

template <class T>
T get_within(std::future<T> f) {
  if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("hook result did not arrive");
  return f.get();
}

void exec(const std::filesystem::path& db, const char* sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

class SettingsHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = open_store(db_);
    ASSERT_TRUE(store.ok()) << store.error().message;
    AppSettings first = default_settings();
    first.download_dir = (harness_.dir() / "first").string();
    ASSERT_TRUE(save_settings(*store, first).ok());
    state_.emplace(SettingsHandles{harness_.engine(), *store, std::make_shared<SettingsCell>(first)});
    SettingsHookSeams seams;
    seams.apply_settings = [this](const AppSettings& s, const wendrill_core::Engine&) {
      std::lock_guard l(mutex_);
      applied_.push_back(s);
    };
    seams.list_adapters = [] {
      return std::vector<wendrill_core::NetAdapter>{{"eth0", *wendrill_core::IpAddress::parse("10.0.0.2"), false}};
    };
    hooks_.settings = settings_access(*state_, seams);
  }
  std::vector<AppSettings> applied() {
    std::lock_guard l(mutex_);
    return applied_;
  }

  wendrill_test::EngineHarness harness_;
  std::filesystem::path db_ = harness_.dir() / "data" / "wendrill.db";
  std::optional<SettingsHandles> state_;
  ui::MainWindowHooks hooks_;
  std::mutex mutex_;
  std::vector<AppSettings> applied_;
};

TEST_F(SettingsHooksTest, AChangeMakesTheFolderStoresPushesAndReplaces) {
  ui::SettingsEdit edit = ui::settings_edit_copies(state_->settings->read());
  edit.download_dir = "  " + (harness_.dir() / "new" / "nested").string() + " ";
  edit.chunks = "40";
  const AppSettings next = ui::settings_from_edit(edit, std::nullopt);
  auto saved = get_within(hooks_.settings.commit_settings(whole(next)));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, next);
  EXPECT_TRUE(std::filesystem::is_directory(harness_.dir() / "new" / "nested"));
  EXPECT_EQ(load_settings(state_->store).value(), next);
  EXPECT_EQ(state_->settings->read(), next);
  EXPECT_EQ(state_->settings->read().default_chunks, 32u);
  ASSERT_EQ(applied().size(), 1u);
  EXPECT_EQ(applied()[0], next);

  // An empty folder is saved empty and nothing is made; a folder that cannot be made
  // (under a file) refuses the page's save, in the user's words and naming the field.
  AppSettings empty = next;
  empty.download_dir = "";
  EXPECT_TRUE(get_within(hooks_.settings.commit_settings(whole(empty))).ok());
  EXPECT_EQ(load_settings(state_->store).value().download_dir, "");
  std::ofstream(harness_.dir() / "file") << "x";
  AppSettings under_file = next;
  under_file.download_dir = (harness_.dir() / "file" / "sub").string();
  const auto refused = get_within(hooks_.settings.commit_settings(whole(under_file)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            ui::Refusal("Download location: " + (harness_.dir() / "file").string() + " is a file, not a folder",
                        ui::FormField::Folder));
  EXPECT_EQ(state_->settings->read(), empty);
  EXPECT_EQ(applied().size(), 2u);
}

TEST_F(SettingsHooksTest, AStoreFailureGivesItsMessageAndKeepsTheSettingsInForce) {
  const AppSettings before = state_->settings->read();
  exec(db_,
       "CREATE TRIGGER no_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"
       "CREATE TRIGGER no_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  AppSettings next = before;
  next.default_chunks = 3;
  const auto saved = get_within(hooks_.settings.commit_settings(whole(next)));
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().text.find("disk says no"), std::string::npos) << saved.error();
  const auto skipped = get_within(hooks_.settings.change_settings(
      [](AppSettings s) {
        s.ignored_update_version = "2.0.0";
        return s;
      },
      false));
  ASSERT_FALSE(skipped.ok());
  EXPECT_NE(skipped.error().text.find("disk says no"), std::string::npos) << skipped.error();
  EXPECT_EQ(state_->settings->read(), before);
  EXPECT_EQ(load_settings(state_->store).value(), before);
  EXPECT_TRUE(applied().empty());
}

TEST_F(SettingsHooksTest, ChangesAreMadeFromTheRecordInForce) {
  // Elsewhere (the local API) the chunk count changes while the page holds an
  // edit of the speed limit only: saving the page keeps the new chunk count.
  const ui::SettingsEdit base = ui::settings_edit_copies(state_->settings->read());
  ui::SettingsEdit edit = base;
  edit.speed_limit = "100";
  AppSettings api = state_->settings->read();
  api.default_chunks = 5;
  ASSERT_EQ(wendrill_core::block_on(harness_.engine().runtime(), update_settings(*state_, api, SettingsUpdate{})),
            std::nullopt);
  auto saved = get_within(hooks_.settings.commit_settings(
      [edit, base](AppSettings current) { return ui::merge_settings_edit(current, edit, base); }));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->default_chunks, 5u);
  EXPECT_EQ(saved->global_speed_limit_bps, 100u * 1024);

  // "Keep default" and the skipped version change only their own fields.
  const auto kept = get_within(hooks_.settings.change_settings(
      [folder = (harness_.dir() / "kept").string()](AppSettings s) {
        s.download_dir = folder;
        s.prompt_save_location = false;
        return s;
      },
      true));
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_TRUE(std::filesystem::is_directory(harness_.dir() / "kept"));
  const auto skipped = get_within(hooks_.settings.change_settings(
      [](AppSettings s) {
        s.ignored_update_version = "2.0.0";
        return s;
      },
      false));
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  AppSettings expected = *saved;
  expected.download_dir = (harness_.dir() / "kept").string();
  expected.prompt_save_location = false;
  expected.ignored_update_version = "2.0.0";
  EXPECT_EQ(*skipped, expected);
  EXPECT_EQ(state_->settings->read(), expected);
  EXPECT_EQ(load_settings(state_->store).value(), expected);
  // The page's save and "Keep default" tell the engine; the skipped version, which the
  // engine does not use, does not.
  ASSERT_EQ(applied().size(), 2u);
  EXPECT_EQ(applied()[1].download_dir, (harness_.dir() / "kept").string());
  EXPECT_EQ(applied()[1].ignored_update_version, std::nullopt);
}

// The window's thread never waits for a change: while the engine push of "Keep default"
// is held (the metered probe can take seconds), the hook has already returned, and the
// skipped version, which waits for the change lock behind it, is stored once it is let go.
TEST_F(SettingsHooksTest, ChangesRunOffTheCallersThread) {
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  // Let go however the test ends, so the harness can stop.
  struct LetGo {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~LetGo() { now(); }
  } let_go{release};
  std::atomic<int> pushes{0};
  SettingsHookSeams seams;
  seams.apply_settings = [held, &pushes](const AppSettings&, const wendrill_core::Engine&) {
    ++pushes;
    held.wait();
  };
  const ui::SettingsAccess access = settings_access(*state_, seams);
  auto kept = access.change_settings(
      [folder = (harness_.dir() / "kept").string()](AppSettings s) {
        s.download_dir = folder;
        return s;
      },
      true);
  ASSERT_TRUE(wendrill_test::eventually([&] { return pushes.load() == 1; }));
  auto skipped = access.change_settings(
      [](AppSettings s) {
        s.ignored_update_version = "2.0.0";
        return s;
      },
      false);
  EXPECT_EQ(kept.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(skipped.wait_for(0s), std::future_status::timeout);
  let_go.now();
  ASSERT_TRUE(get_within(std::move(kept)).ok());
  const auto stored = get_within(std::move(skipped));
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->download_dir, (harness_.dir() / "kept").string());
  EXPECT_EQ(stored->ignored_update_version, "2.0.0");
  EXPECT_EQ(pushes.load(), 1);
}

// "Keep default" with sorting on, on the program's own push into the engine: a capture
// sorted after it lands under the new folder, not the one the user left.
TEST(SettingsHooksEngine, KeepDefaultThenASortedCaptureLandsUnderTheNewFolder) {
  wendrill_test::EngineHarness harness;
  wendrill_test::HttpTestServer server;
  server.on("/clip.mp4", wendrill_test::pattern_handler({.size = 40'000}));
  auto store = open_store(harness.dir() / "data" / "wendrill.db");
  ASSERT_TRUE(store.ok()) << store.error().message;
  AppSettings first = default_settings();
  first.download_dir = (harness.dir() / "old").string();
  first.sort_enabled = true;
  first.sort_rules = {{"Video", {"mp4"}, "Videos"}};
  const SettingsHandles handles{harness.engine(), *store, std::make_shared<SettingsCell>(first)};
  apply_settings(first, harness.engine());
  const ui::SettingsAccess access = settings_access(handles);

  const std::string kept = (harness.dir() / "kept").string();
  const auto saved = get_within(access.change_settings(
      [kept](AppSettings s) {
        s.download_dir = kept;
        s.prompt_save_location = false;
        return s;
      },
      true));
  ASSERT_TRUE(saved.ok()) << saved.error();

  // A later capture: no folder of its own, so the default one, sorted.
  wendrill_core::NewDownload request = wendrill_test::request_for(server.url("/clip.mp4"), 1u);
  request.save_dir = saved->download_dir;
  request.auto_sort = true;
  const auto job = harness.create(std::move(request));
  const auto done = harness.wait_for_status(job.id, wendrill_core::JobStatus::Completed);
  EXPECT_EQ(std::filesystem::path(done.save_path), std::filesystem::path(kept) / "Videos" / "clip.mp4");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(kept) / "Videos" / "clip.mp4"));
  EXPECT_FALSE(std::filesystem::exists(harness.dir() / "old" / "Videos"));
}

// A save on the program's own push reaches the engine before it is answered: the folder
// and ranges a new download takes, the finishing and metered options and the global limit
// (the time rule in force, else the setting); max_concurrent waits for the next start.
TEST(SettingsHooksEngine, ASaveReachesTheEngineInItsOwnStep) {
  wendrill_test::EngineHarness harness;
  auto store = open_store(harness.dir() / "data" / "wendrill.db");
  ASSERT_TRUE(store.ok()) << store.error().message;
  const SettingsHandles handles{harness.engine(), *store, std::make_shared<SettingsCell>(default_settings())};
  const ui::SettingsAccess access = settings_access(handles);
  const std::string folder = (harness.dir() / "new").string();
  const auto saved = get_within(access.change_settings(
      [folder](AppSettings s) {
        s.download_dir = folder;
        s.default_chunks = 3;
        s.global_speed_limit_bps = 65536;
        s.metered_policy = MeteredPolicy::Skip;
        s.always_checksum = true;
        s.max_concurrent = 40;
        return s;
      },
      true));
  ASSERT_TRUE(saved.ok()) << saved.error();
  const wendrill_core::Engine& engine = harness.engine();
  EXPECT_EQ(wendrill_core::get_new_job_defaults(engine), (wendrill_core::NewJobDefaults{folder, 3}));
  EXPECT_EQ(engine.limiter().current_limit(), 65536u);
  EXPECT_EQ(wendrill_core::get_metered_limits(engine).policy, MeteredPolicy::Skip);
  EXPECT_TRUE(wendrill_core::get_post_options(engine).always_checksum);
  EXPECT_NE(engine.config().max_concurrent, 40u);

  // The time rule in force wins over the setting, as the scheduler's pass would have it.
  AppSettings ruled = *saved;
  ruled.schedule = {ScheduleRule{"night", {}, "00:00", "23:59", 100, false}};
  apply_settings(ruled, engine, {}, LocalMoment{2, 600});
  EXPECT_EQ(engine.limiter().current_limit(), 102400u);
  ruled.schedule.front().start = "23:00";
  apply_settings(ruled, engine, {}, LocalMoment{2, 600});
  EXPECT_EQ(engine.limiter().current_limit(), 65536u);
}

TEST_F(SettingsHooksTest, ListingHandsBackItsResult) {
  const auto adapters = get_within(hooks_.settings.list_adapters());
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].name, "eth0");
}

}  // namespace
}  // namespace wendrill
