// The Settings page's hooks on the real engine and a real SQLite file: the
// change stores, pushes and replaces the settings, a store failure keeps the
// settings in force, and the listing and picker hand back their results.
#include "main/settings_hooks.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>

#include "support/engine_harness.h"
#include "ui/settings_model.h"

namespace wendrill {
namespace {

using namespace std::chrono_literals;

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
    state_.emplace(AppState{harness_.engine(), *store, std::make_shared<SettingsCell>(first),
                            std::make_shared<PendingCaptures>(), std::make_shared<CaptureTimes>(),
                            std::make_shared<SharedPowerState>()});
    SettingsHookSeams seams;
    seams.apply_settings = [this](const AppSettings& s, const wendrill_core::Engine&) {
      std::lock_guard l(mutex_);
      applied_.push_back(s);
    };
    seams.list_adapters = [] {
      return std::vector<wendrill_core::NetAdapter>{{"eth0", *wendrill_core::IpAddress::parse("10.0.0.2"), false}};
    };
    seams.pick_folder = [] { return std::optional<std::string>("/picked"); };
    wire_settings_hooks(hooks_, *state_, seams);
  }
  std::vector<AppSettings> applied() {
    std::lock_guard l(mutex_);
    return applied_;
  }

  wendrill_test::EngineHarness harness_;
  std::filesystem::path db_ = harness_.dir() / "data" / "wendrill.db";
  std::optional<AppState> state_;
  ui::MainWindowHooks hooks_;
  std::mutex mutex_;
  std::vector<AppSettings> applied_;
};

TEST_F(SettingsHooksTest, AChangeMakesTheFolderStoresPushesAndReplaces) {
  ui::SettingsEdit edit = ui::settings_edit_copies(state_->settings->read());
  edit.download_dir = "  " + (harness_.dir() / "new" / "nested").string() + " ";
  edit.chunks = "40";
  const AppSettings next = ui::settings_from_edit(edit, std::nullopt);
  EXPECT_EQ(get_within(hooks_.commit_settings(next)), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(harness_.dir() / "new" / "nested"));
  EXPECT_EQ(load_settings(state_->store).value(), next);
  EXPECT_EQ(state_->settings->read(), next);
  EXPECT_EQ(state_->settings->read().default_chunks, 32u);
  ASSERT_EQ(applied().size(), 1u);
  EXPECT_EQ(applied()[0], next);

  // An empty folder is saved empty and nothing is made; a folder that cannot be made
  // (under a file) does not stop the page's save.
  AppSettings empty = next;
  empty.download_dir = "";
  EXPECT_EQ(get_within(hooks_.commit_settings(empty)), std::nullopt);
  EXPECT_EQ(load_settings(state_->store).value().download_dir, "");
  std::ofstream(harness_.dir() / "file") << "x";
  AppSettings under_file = next;
  under_file.download_dir = (harness_.dir() / "file" / "sub").string();
  EXPECT_EQ(get_within(hooks_.commit_settings(under_file)), std::nullopt);
  EXPECT_EQ(state_->settings->read(), under_file);
  EXPECT_EQ(applied().size(), 3u);
}

TEST_F(SettingsHooksTest, AStoreFailureGivesItsMessageAndKeepsTheSettingsInForce) {
  const AppSettings before = state_->settings->read();
  exec(db_,
       "CREATE TRIGGER no_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"
       "CREATE TRIGGER no_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  AppSettings next = before;
  next.default_chunks = 3;
  const auto failure = get_within(hooks_.commit_settings(next));
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("disk says no"), std::string::npos) << *failure;
  EXPECT_EQ(state_->settings->read(), before);
  EXPECT_EQ(load_settings(state_->store).value(), before);
  EXPECT_TRUE(applied().empty());
}

TEST_F(SettingsHooksTest, ListingAndPickerHandBackTheirResults) {
  const auto adapters = get_within(hooks_.list_adapters());
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].name, "eth0");
  EXPECT_EQ(get_within(hooks_.browse_folder()), "/picked");
}

}  // namespace
}  // namespace wendrill
