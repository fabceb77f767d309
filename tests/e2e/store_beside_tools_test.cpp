// The real program while other tools use its database, one test per case sharing its steps:
// SQLite's own programs reading, backing up, vacuuming and checkpointing it leave everything
// as it is and set nothing aside; an older copy or other
// bytes written over it, a new database deleted or replaced while the program opens it, and
// a kill in the middle of making one lose no job; rows that could not be read at start go
// into every new database.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "support/eventually.h"
#include "support/programs.h"
#include "support/saved_row.h"
#include "support/temp_dir.h"
#include "support/wendrill_process.h"
#include "support/xvfb.h"

namespace wendrill {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using wendrill_test::eventually;
using wendrill_test::WendrillProcess;

constexpr auto kToolsEnd = 60s;
constexpr auto kToolsNoticed = 30s;
constexpr const char* kSetAside = "database file cannot be kept; set aside";

// A download that fails at once; its id.
std::string add_unreachable(const WendrillProcess& p, const std::string& name) {
  return p.add(wendrill_test::unreachable_url(name));
}

// The job ids in a copy of the database file alone: what the file holds once the log is
// folded into it.
std::set<std::string> ids_in_file_alone(const fs::path& db, const fs::path& copy) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix, ec);
  fs::copy_file(db, copy, ec);
  std::set<std::string> ids;
  if (ec) return ids;
  for (const auto& row : wendrill_test::select_rows(copy, "SELECT id FROM jobs")) ids.insert(row[0]);
  return ids;
}

// SQLite's own shell on the file, as a user runs it beside the program.
wendrill_test::ProgramResult sqlite_shell(const fs::path& db, const std::string& command) {
  return wendrill_test::run_program({"sqlite3", "-cmd", ".timeout 5000", db.string(), command});
}

std::vector<std::string> names_with_prefix(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// The two FIFOs of the store's pause (WENDRILL_STORE_PAUSE): the program says it reached the
// moment on one and waits for a byte on the other.
class StorePause {
 public:
  explicit StorePause(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder);
    EXPECT_EQ(::mkfifo((folder / "reached").c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo((folder / "go").c_str(), 0600), 0);
    // Held open, so the program's open for writing never waits.
    reached_ = ::open((folder / "reached").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~StorePause() {
    if (reached_ >= 0) ::close(reached_);
  }
  std::string env(const std::string& moment) const { return moment + ":" + folder_.string(); }
  bool wait_reached() {
    return eventually(
        [&] {
          char buf[64];
          return ::read(reached_, buf, sizeof buf) > 0;
        },
        kToolsNoticed);
  }
  bool go() {
    int fd = -1;
    const bool opened = eventually(
        [&] { return (fd = ::open((folder_ / "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, kToolsNoticed);
    if (!opened) return false;
    const bool written = ::write(fd, "g", 1) == 1;
    ::close(fd);
    return written;
  }

 private:
  fs::path folder_;
  int reached_ = -1;
};

// What a case finds and changes while the program runs.
struct Running {
  WendrillProcess& p;
  std::set<std::string>& ids;  // the jobs the program holds
  StorePause& pause;
  fs::path db;
  fs::path scratch;     // a folder of the test's own
  bool killed = false;  // the case ended the program
  void add(const std::string& name) { ids.insert(add_unreachable(p, name)); }
  void remove(const std::string& id) {
    EXPECT_EQ(p.request("DELETE", "/api/downloads/" + id).status, 200);
    ids.erase(id);
  }
  // The file alone holds every job, and the fold that put them there has ended: a settings
  // save is answered only once it had the store's lock.
  bool folded() {
    if (!eventually([&] { return ids_in_file_alone(db, scratch / "alone.db") == ids; }, kToolsNoticed)) return false;
    return p.request("PUT", "/api/settings", p.request("GET", "/api/settings").body).status == 200;
  }
};

// A job row the program cannot read, put in before it starts.
constexpr const char* kBadRow = "INSERT INTO jobs (id, json, updated_at) VALUES ('unreadable', '{\"id\": 7', 5)";

std::string bad_row_in(const fs::path& db) {
  const auto rows =
      wendrill_test::select_rows(db, "SELECT json || ' ' || updated_at FROM jobs WHERE id = 'unreadable'");
  return rows.empty() ? std::string() : rows[0][0];
}

// Adds a job from a thread of its own: the program may hold its answer at the pause. The
// id it was answered with goes into `id` (empty when the add was refused).
std::thread add_in_background(WendrillProcess& p, std::string& id) {
  return std::thread([&p, &id] {
    auto answer = p.request("POST", "/api/downloads", json{{"url", "http://127.0.0.1:9/late.bin"}}.dump());
    if (answer.status == 200) id = json::parse(answer.body).at("id").get<std::string>();
  });
}

// Another SQLite database, with no job in it, made at `path`.
void make_other_database(const fs::path& path) {
  auto store = open_store(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(close_store(*store));
}

struct ToolCase {
  const char* name;
  const char* pause;                    // the store's pause, for the case's moment
  void (*prepare)(const fs::path& db);  // before the first start
  void (*act)(Running& r);
  std::size_t set_aside;  // files set aside in the end
};

std::ostream& operator<<(std::ostream& out, const ToolCase& c) { return out << c.name; }

const ToolCase kToolCases[] = {
    {"sqlite3 reads and a backup while jobs are added", nullptr, nullptr,
     [](Running& r) {
       for (int i = 0; i < 3; ++i) {
         r.add("read-" + std::to_string(i));
         auto read = sqlite_shell(r.db, "SELECT count(*) FROM jobs");
         EXPECT_EQ(read.exit_code, 0) << read.err;
       }
       auto backup = sqlite_shell(r.db, ".backup '" + (r.scratch / "copy.db").string() + "'");
       EXPECT_EQ(backup.exit_code, 0) << backup.err;
       EXPECT_FALSE(ids_in_file_alone(r.scratch / "copy.db", r.scratch / "copy-alone.db").empty());
       // The program's connection still holds its lock: no reader took itself for the last.
       EXPECT_TRUE(fs::exists(r.db.string() + "-wal"));
       r.add("after-reads");
     },
     0},
    {"an older copy written over it in place", nullptr, nullptr,
     [](Running& r) {
       ASSERT_TRUE(r.folded());
       const std::string older = wendrill_test::read_file(r.db);
       const std::string gone = *r.ids.begin();
       r.remove(gone);
       for (int i = 0; i < 4; ++i) r.add("newer-" + std::to_string(i));
       ASSERT_TRUE(r.folded());
       {
         // As `cp older.db wendrill.db` does: the same file, truncated and written.
         std::ofstream out(r.db, std::ios::binary | std::ios::trunc);
         out.write(older.data(), static_cast<std::streamsize>(older.size()));
       }
       r.add("after-copy");
       EXPECT_TRUE(r.p.wait_for_log(kSetAside, kToolsNoticed)) << r.p.out();
     },
     1},
    {"bytes past its header overwritten in place", nullptr, nullptr,
     [](Running& r) {
       ASSERT_TRUE(r.folded());
       {
         std::fstream io(r.db, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(4096 + 200);
         io.write(std::string(300, '\x5a').data(), 300);
       }
       // Noticed before the log is next folded into the file.
       r.add("after-bytes");
       EXPECT_TRUE(r.p.wait_for_log(kSetAside, kToolsNoticed)) << r.p.out();
     },
     1},
    {"VACUUM and a checkpoint from another connection", nullptr, nullptr,
     [](Running& r) {
       for (int i = 0; i < 6; ++i) r.add("spare-" + std::to_string(i));
       for (int i = 0; i < 4; ++i) r.remove(*r.ids.rbegin());
       auto vacuum = sqlite_shell(r.db, "VACUUM; PRAGMA wal_checkpoint;");
       EXPECT_EQ(vacuum.exit_code, 0) << vacuum.err;
       r.add("after-vacuum");
       ASSERT_TRUE(r.folded());
     },
     0},
    {"the new database deleted while the store opens it", "in-place", nullptr,
     [](Running& r) {
       fs::remove(r.db.string() + "-wal");
       std::string late_id;
       std::thread late = add_in_background(r.p, late_id);
       const bool reached = r.pause.wait_reached();
       if (reached) {
         fs::remove(r.db);
         EXPECT_TRUE(r.pause.go());
       }
       late.join();
       ASSERT_TRUE(reached) << r.p.out();
       EXPECT_TRUE(r.p.wait_for_log("new database written", kToolsNoticed)) << r.p.out();
       // The jobs added, not what the program lists now: none may have gone.
       ASSERT_FALSE(late_id.empty()) << r.p.out();
       r.ids.insert(late_id);
       EXPECT_EQ(r.p.listed_ids(), r.ids);
     },
     1},
    {"another database put at the path while the store opens the new one", "in-place", nullptr,
     [](Running& r) {
       make_other_database(r.scratch / "other.db");
       fs::remove(r.db.string() + "-wal");
       std::string late_id;
       std::thread late = add_in_background(r.p, late_id);
       const bool reached = r.pause.wait_reached();
       if (reached) {
         // The new database, whole, is at the path; another one takes its place.
         fs::rename(r.scratch / "other.db", r.db);
         EXPECT_TRUE(r.pause.go());
       }
       late.join();
       ASSERT_TRUE(reached) << r.p.out();
       ASSERT_FALSE(late_id.empty()) << r.p.out();
       r.ids.insert(late_id);
       // The other database is taken for what it is: every job is written into it.
       r.add("after-other");
       EXPECT_EQ(r.p.listed_ids(), r.ids);
       ASSERT_TRUE(r.folded());
     },
     1},
    {"an older copy written over it in place while another client folds the log", nullptr, nullptr,
     [](Running& r) {
       ASSERT_TRUE(r.folded());
       const std::string older = wendrill_test::read_file(r.db);
       for (int i = 0; i < 6; ++i) r.add("newer-" + std::to_string(i));
       ASSERT_TRUE(r.folded());
       // A change of a row the file holds already: its page waits in the log, unfolded.
       const std::string changed = *r.ids.begin();
       ASSERT_EQ(r.p.request("POST", "/api/downloads/" + changed + "/limit", R"({"bytes_per_sec":4096})").status, 200);
       {
         std::ofstream out(r.db, std::ios::binary | std::ios::trunc);
         out.write(older.data(), static_cast<std::streamsize>(older.size()));
       }
       // The fold moves the checkpoint marks, so only the file's change counter, gone back,
       // tells that the file is older than the one the store wrote.
       auto fold = sqlite_shell(r.db, "PRAGMA wal_checkpoint;");
       EXPECT_EQ(fold.exit_code, 0) << fold.err;
       r.add("after-copy");
       EXPECT_TRUE(r.p.wait_for_log(kSetAside, kToolsNoticed)) << r.p.out();
     },
     1},
    {"a row unreadable at start kept through a new database", nullptr,
     [](const fs::path& db) { ASSERT_TRUE(wendrill_test::exec_sql(db, kBadRow)); },
     [](Running& r) {
       ASSERT_EQ(bad_row_in(r.db), "{\"id\": 7 5");
       fs::remove(r.db.string() + "-wal");
       r.add("after-log-removed");
       EXPECT_TRUE(r.p.wait_for_log("new database written", kToolsNoticed)) << r.p.out();
       EXPECT_EQ(bad_row_in(r.db), "{\"id\": 7 5");
     },
     1},
    {"a kill while the new database is made", "built", nullptr,
     [](Running& r) {
       ASSERT_TRUE(r.folded());
       fs::remove(r.db.string() + "-wal");
       std::string unanswered;  // the kill comes first
       std::thread late = add_in_background(r.p, unanswered);
       const bool reached = r.pause.wait_reached();
       if (reached) {
         EXPECT_EQ(names_with_prefix(r.db.parent_path(), "wendrill.db.new-").size(), 1u);
       }
       r.p.signal(SIGKILL);
       (void)r.p.wait_exit(kToolsEnd);
       late.join();
       r.killed = true;
       ASSERT_TRUE(reached) << r.p.out();
     },
     0},
};

class StoreBesideTools : public ::testing::TestWithParam<ToolCase> {};

TEST_P(StoreBesideTools, OtherClientsChangeNothingAndChangesBehindItsBackLoseNoJob) {
  const ToolCase& c = GetParam();
  wendrill_test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  if (wendrill_test::run_program({"sqlite3", "-version"}).exit_code != 0) GTEST_SKIP() << "no sqlite3 shell";
  {
    wendrill_test::TempDir home;
    const fs::path db = home / "data/wendrill.db";
    if (c.prepare) {
      fs::create_directories(db.parent_path());
      auto store = open_store(db);
      ASSERT_TRUE(store);
      ASSERT_TRUE(close_store(*store));
      c.prepare(db);
    }
    StorePause pause(home / "pause");
    std::set<std::string> ids;
    {
      wendrill_test::WendrillOptions options{.home = home.path(), .display = x.display()};
      if (c.pause) options.env["WENDRILL_STORE_PAUSE"] = pause.env(c.pause);
      WendrillProcess p(options);
      ASSERT_TRUE(p.window_serving()) << p.out() << p.err();
      Running r{p, ids, pause, db, home / "scratch"};
      fs::create_directories(r.scratch);
      for (int i = 0; i < 3; ++i) r.add("first-" + std::to_string(i));
      c.act(r);
      if (::testing::Test::HasFatalFailure()) return;
      if (!r.killed) {
        r.add("last");
        r.remove(*ids.begin());
        EXPECT_EQ(wendrill_test::set_aside_in(db.parent_path()).size(), c.set_aside) << p.out();
        if (c.set_aside == 0) {
          EXPECT_EQ(p.out().find("set aside"), std::string::npos) << p.out();
        }
        p.signal(SIGTERM);
        ASSERT_EQ(p.wait_exit(kToolsEnd), std::optional<int>(0)) << p.err();
      }
    }
    WendrillProcess again({.home = home.path(), .display = x.display()});
    ASSERT_TRUE(again.window_serving()) << again.out() << again.err();
    EXPECT_EQ(again.listed_ids(), ids);
    EXPECT_TRUE(names_with_prefix(db.parent_path(), "wendrill.db.new-").empty());
    if (c.prepare) {
      EXPECT_EQ(bad_row_in(db), "{\"id\": 7 5");
      EXPECT_NE(again.out().find("skipping corrupt job row"), std::string::npos) << again.out();
    }
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(kToolsEnd), std::optional<int>(0)) << again.err();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreBesideTools, ::testing::ValuesIn(kToolCases),
                         [](const ::testing::TestParamInfo<ToolCase>& info) {
                           std::string name;
                           for (const char ch : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch)))
                               name += ch;
                             else if (!name.empty() && name.back() != '_')
                               name += '_';
                           }
                           while (!name.empty() && name.back() == '_') name.pop_back();
                           return name;
                         });

}  // namespace
}  // namespace wendrill
