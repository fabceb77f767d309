// The folder rules against a real file system: a temporary home with hidden folders and
// symlinks into them, the engine's create path, a restored job and the sort move.
#include "engine/folder_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "job/job_ops.h"
#include "post/auto_sort.h"
#include "support/engine_harness.h"
#include "support/temp_dir.h"

namespace wendrill_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// home/Downloads, home/.config, home/Downloads/cfg -> home/.config, home/.config-link ->
// home/Downloads (a hidden name that leads out), outside/ beside home.
struct Home {
  Home() {
    fs::create_directories(home / "Downloads");
    fs::create_directories(home / ".config");
    fs::create_directories(outside);
    fs::create_directory_symlink(home / ".config", home / "Downloads/cfg");
    fs::create_directory_symlink(home / "Downloads", home / ".config-link");
    fs::create_directory_symlink(home / ".config", outside / "into-config");
  }
  wendrill_test::TempDir root{"wendrill-home"};
  fs::path home = root / "home";
  fs::path outside = root / "outside";
};

TEST(FolderRules, HiddenFoldersOfTheHomeAreRefusedHoweverTheyAreNamed) {
  Home t;
  const fs::path& h = t.home;
  struct Case {
    fs::path folder;
    bool refused;
  } cases[] = {
      {h, false},
      {h / "Downloads", false},
      {h / "Downloads/new/deeper", false},
      {h / "Downloads/..", false},
      {h / "Downloads/file.name.with.dots", false},
      {t.outside, false},
      {t.outside / ".hidden", false},  // outside the home, hidden names are the user's business
      {h / ".config", true},
      {h / ".config/", true},
      {h / ".config/autostart", true},
      {h / ".ssh", true},  // does not exist yet
      {h / ".local/share/applications", true},
      {h / "Downloads/.cache", true},
      {h / "Downloads/../.ssh", true},
      {h / "Downloads/new/../../.config/autostart", true},
      {h / "./.config", true},
      {h / "Downloads/cfg", true},            // symlink into ~/.config
      {h / "Downloads/cfg/autostart", true},  // and below it
      {t.outside / "into-config", true},      // a link from outside the home
      {h / ".config-link", true},             // a hidden name, wherever it leads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    EXPECT_EQ(in_hidden_home_folder(c.folder, h), c.refused);
    auto checked = check_not_hidden(c.folder, h);
    EXPECT_EQ(!checked.ok(), c.refused);
    if (!checked) {
      EXPECT_EQ(error_message(checked.error()).rfind("folder is inside a hidden folder of the home folder: ", 0), 0u);
    }
  }
  // Without a home there is nothing to protect.
  EXPECT_TRUE(check_not_hidden(h / ".config", std::nullopt).ok());
}

TEST(FolderRules, FolderTextsMustBeAbsoluteAndFreeOfNul) {
  struct Case {
    std::string text;
    const char* message;  // "" : accepted
  } cases[] = {
      {"/home/u/Downloads", ""},
      {"/home/u/My Files ", ""},
      {"Downloads", "save_dir must be an absolute folder"},
      {" /home/u/Downloads", "save_dir must be an absolute folder"},
      {"./x", "save_dir must be an absolute folder"},
      {"", "save_dir must be an absolute folder"},
      {std::string("/tmp/a\0/../x", 12), "save_dir holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = check_folder_text(c.text, "save_dir");
    if (*c.message == '\0') {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(error_message(r.error()), c.message);
    }
  }
}

TEST(FolderRules, TheEngineWritesNothingIntoAHiddenFolder) {
  Home t;
  // Set before the engine's threads start; each test runs in a process of its own.
  ASSERT_EQ(setenv("HOME", t.home.c_str(), 1), 0);
  ASSERT_EQ(user_home_folder(), t.home);
  wendrill_test::EngineHarness h(4, 4);

  // Creating: refused before the folder is made; nothing is registered.
  for (const fs::path& folder : {t.home / ".config/autostart", t.home / "Downloads/cfg/autostart"}) {
    SCOPED_TRACE(folder.string());
    NewDownload request;
    request.url = "http://127.0.0.1:9/x.desktop";
    request.save_dir = folder.string();
    auto created = h.try_create(request);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(error_message(created.error()).rfind("folder is inside a hidden folder of the home folder: ", 0), 0u);
  }
  EXPECT_FALSE(fs::exists(t.home / ".config/autostart"));
  EXPECT_TRUE(list_jobs(h.engine()).empty());

  // A stored row that names a hidden folder fails when it runs, before any transfer.
  DownloadJob stored;
  stored.id = Uuid::new_v4();
  stored.url = "http://127.0.0.1:9/authorized_keys";
  stored.filename = "authorized_keys";
  stored.save_path = (t.home / ".ssh/authorized_keys").string();
  stored.status = JobStatus::Downloading;
  restore_job(h.engine(), stored);
  DownloadJob failed = h.wait_for_status(stored.id, JobStatus::Failed);
  EXPECT_EQ(failed.error.value_or("").rfind("folder is inside a hidden folder of the home folder: ", 0), 0u);
  EXPECT_FALSE(fs::exists(t.home / ".ssh"));

  // Sorting: a rule folder that leads into a hidden folder leaves the file where it is.
  const fs::path file = t.home / "Downloads/run.desktop";
  ASSERT_TRUE(wendrill_test::write_file(file, "[Desktop Entry]"));
  const std::vector<SortRule> rules = {{"Autostart", {"desktop"}, "../.config/autostart"}};
  EXPECT_EQ(file_by_type(rules, t.home / "Downloads", file, "run.desktop"), std::nullopt);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(t.home / ".config/autostart"));
}

}  // namespace
}  // namespace wendrill_core
