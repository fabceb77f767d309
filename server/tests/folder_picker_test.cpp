// The folder picker: the desktop portal on a private session bus (a small fake
// portal service), and zenity and kdialog as stand-in programs, in the order the
// picker tries them; a stop closes whichever is open.
#include "platform/folder_picker.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/portal_file_chooser.h"
#include "support/eventually.h"
#include "support/private_bus.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace wendrill;
using Outcome = FolderChoice::Outcome;

// org.freedesktop.portal.Desktop with its FileChooser, served on a thread of its
// own: OpenFile answers with the request path and then, unless told to stay
// silent, sends that request's Response.
class FakePortal {
 public:
  struct Setup {
    std::uint32_t version = 3;
    std::optional<std::uint32_t> response = 0;  // none: never answers
    std::string uri = "file:///tmp/picked";
  };

  FakePortal(const std::string& address, Setup setup) : setup_(std::move(setup)) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0) {
      return;
    }
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.FileChooser",
                                 kChooserVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0) {
      return;
    }
    // Close is noted as it arrives, whether or not the request object still answers it.
    if (sd_bus_add_filter(bus_, nullptr, note_close, this) < 0) return;
    ready_ = true;
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int r = 0;
        {
          std::lock_guard lock(mutex_);
          r = sd_bus_process(bus_, nullptr);
        }
        if (r > 0) continue;
        sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~FakePortal() {
    thread_ = {};  // stops and joins
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }

  bool ready() const { return ready_; }
  bool saw_directory() const { return directory_; }
  int calls() const { return calls_; }
  // The request path Close was called on, once it was.
  std::optional<std::string> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  static int get_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                         sd_bus_error*) {
    return sd_bus_message_append(reply, "u", static_cast<FakePortal*>(userdata)->setup_.version);
  }

  static int open_file(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakePortal*>(userdata);
    ++self->calls_;
    const char* parent = nullptr;
    const char* title = nullptr;
    if (sd_bus_message_read(m, "ss", &parent, &title) < 0) return -EINVAL;
    std::string token;
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      const std::string k = key;
      if (k == "handle_token") {
        const char* t = nullptr;
        sd_bus_message_read(m, "v", "s", &t);
        token = t;
      } else if (k == "directory") {
        int b = 0;
        sd_bus_message_read(m, "v", "b", &b);
        self->directory_ = b != 0;
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    const std::string path = portal_request_path(sd_bus_message_get_sender(m), token);
    // The request object lives until its answer; this one lives as long as the portal.
    sd_bus_add_object_vtable(sd_bus_message_get_bus(m), nullptr, path.c_str(), "org.freedesktop.portal.Request",
                             kRequestVtable, self);
    const int r = sd_bus_reply_method_return(m, "o", path.c_str());
    if (r < 0 || !self->setup_.response) return r;
    return sd_bus_emit_signal(sd_bus_message_get_bus(m), path.c_str(), "org.freedesktop.portal.Request", "Response",
                              "ua{sv}", *self->setup_.response, 1, "uris", "as", 1, self->setup_.uri.c_str());
  }

  static int note_close(sd_bus_message* m, void* userdata, sd_bus_error*) {
    if (sd_bus_message_is_method_call(m, "org.freedesktop.portal.Request", "Close") > 0) {
      static_cast<FakePortal*>(userdata)->closed_ = sd_bus_message_get_path(m);  // the serving thread holds mutex_
    }
    return 0;
  }

  static int close_request(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  static constexpr sd_bus_vtable kChooserVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("version", "u", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", open_file, 0),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable kRequestVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Close", "", "", close_request, 0),
      SD_BUS_VTABLE_END,
  };

  Setup setup_;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> directory_{false};
  std::atomic<int> calls_{0};
  std::mutex mutex_;
  std::optional<std::string> closed_;
  std::jthread thread_;
};

class FolderPickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wendrill_test::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup.sh)";
    bus_.emplace();
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
    setup_.bus_address = bus_->address();
    setup_.path_list = (dir_ / "first").string() + ":" + (dir_ / "second").string();
    std::filesystem::create_directories(dir_ / "first");
    std::filesystem::create_directories(dir_ / "second");
  }

  // A stand-in picker that notes that it ran, then does `body`.
  void stand_in(const std::string& folder, const std::string& name, const std::string& body) {
    wendrill_test::write_script(dir_ / folder / name,
                                "echo \"$@\" > '" + (dir_ / (name + ".ran")).string() + "'\n" + body);
  }
  bool ran(const std::string& name) const { return std::filesystem::exists(dir_ / (name + ".ran")); }
  std::string args_of(const std::string& name) const { return wendrill_test::read_file(dir_ / (name + ".ran")); }

  FolderChoice pick() { return pick_folder(setup_, std::stop_token{}); }

  wendrill_test::TempDir dir_{"wendrill-picker"};
  std::optional<wendrill_test::PrivateBus> bus_;
  FolderPickerSetup setup_;
};

TEST_F(FolderPickerTest, WithoutAPortalZenityThenKdialogAnswer) {
  // No portal, no program: nothing can be asked.
  EXPECT_EQ(pick().outcome, Outcome::Unavailable);

  // kdialog alone; its line end is not part of the folder, invalid bytes are replaced.
  stand_in("second", "kdialog", "printf '/home/u/Films \\303\\251t\\351\\n'");
  FolderChoice c = pick();
  EXPECT_EQ(c.outcome, Outcome::Chosen);
  EXPECT_EQ(c.folder, "/home/u/Films \u00e9t\ufffd");
  EXPECT_EQ(args_of("kdialog"), "--getexistingdirectory\n");

  // zenity comes first; it is asked for a folder.
  stand_in("first", "zenity", "echo /srv/from-zenity");
  c = pick();
  EXPECT_EQ(c.outcome, Outcome::Chosen);
  EXPECT_EQ(c.folder, "/srv/from-zenity");
  EXPECT_EQ(args_of("zenity"), "--file-selection --directory\n");

  // Cancel (exit 1) or an empty answer leave it there: kdialog is not asked as well.
  std::filesystem::remove(dir_ / "kdialog.ran");
  for (const char* body : {"exit 1", "echo"}) {
    stand_in("first", "zenity", body);
    EXPECT_EQ(pick().outcome, Outcome::Cancelled) << body;
    EXPECT_FALSE(ran("kdialog")) << body;
  }

  // A zenity that fails in another way (no display, for one) hands over to kdialog.
  stand_in("first", "zenity", "exit 255");
  c = pick();
  EXPECT_EQ(c.outcome, Outcome::Chosen);
  EXPECT_TRUE(ran("kdialog"));
}

TEST_F(FolderPickerTest, APortalThatAnswersIsAskedFirst) {
  stand_in("first", "zenity", "echo /from/zenity");
  // Plain texts in the table: at -O3 GCC 12 takes the strings of a table built in place
  // as read before they are written (-Wmaybe-uninitialized).
  const struct {
    std::uint32_t version;
    std::uint32_t response;
    const char* uri;
    Outcome outcome;
    const char* folder;
    bool zenity;
  } cases[] = {
      {3, 0, "file:///home/u/My%20Films%C3%A9/", Outcome::Chosen, "/home/u/My Films\u00e9", false},
      {3, 1, "file:///x", Outcome::Cancelled, "", false},
      {3, 2, "file:///x", Outcome::Cancelled, "", false},
      // A portal that cannot choose folders, or answers a link that is not a local folder.
      {2, 0, "file:///x", Outcome::Chosen, "/from/zenity", true},
      {3, 0, "https://example.org/x", Outcome::Chosen, "/from/zenity", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "zenity.ran");
    FakePortal portal(bus_->address(), {c.version, c.response, c.uri});
    ASSERT_TRUE(portal.ready());
    const FolderChoice got = pick();
    EXPECT_EQ(got.outcome, c.outcome) << c.uri << " " << c.version;
    EXPECT_EQ(got.folder, c.folder);
    EXPECT_EQ(ran("zenity"), c.zenity) << c.uri << " " << c.version;
    if (c.version >= 3) {
      EXPECT_TRUE(portal.saw_directory());
    }
  }
}

TEST_F(FolderPickerTest, AStopClosesTheOpenPicker) {
  // The portal's dialog: its request is closed.
  {
    FakePortal portal(bus_->address(), {3, std::nullopt, ""});
    ASSERT_TRUE(portal.ready());
    std::stop_source stop;
    auto picking = std::async(std::launch::async, [&] { return pick_folder(setup_, stop.get_token()); });
    ASSERT_TRUE(wendrill_test::eventually([&] { return portal.calls() != 0; }));
    ASSERT_EQ(portal.calls(), 1);
    stop.request_stop();
    ASSERT_EQ(picking.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(picking.get().outcome, Outcome::Cancelled);
    ASSERT_TRUE(wendrill_test::eventually([&] { return portal.closed().has_value(); }));
    EXPECT_NE(portal.closed()->find("/org/freedesktop/portal/desktop/request/"), std::string::npos);
  }
  // A picker program: it is ended and reaped, and the next one is not started.
  setup_.use_portal = false;
  const auto pid_file = dir_ / "zenity.pid";
  stand_in("first", "zenity", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60");
  stand_in("second", "kdialog", "echo /from/kdialog");
  std::stop_source stop;
  auto picking = std::async(std::launch::async, [&] { return pick_folder(setup_, stop.get_token()); });
  // The pid is written whole once the line ends.
  ASSERT_TRUE(wendrill_test::eventually([&] { return wendrill_test::read_file(pid_file).ends_with('\n'); }));
  const pid_t pid = std::stoi(wendrill_test::read_file(pid_file));
  stop.request_stop();
  ASSERT_EQ(picking.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(picking.get().outcome, Outcome::Cancelled);
  EXPECT_NE(kill(pid, 0), 0);  // gone, not a zombie
  EXPECT_FALSE(ran("kdialog"));
}

TEST(PortalFileChooser, RequestPathsAndFileLinks) {
  EXPECT_EQ(portal_request_path(":1.42", "wendrill7"), "/org/freedesktop/portal/desktop/request/1_42/wendrill7");
  const struct {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///home/u/a%20b", "/home/u/a b"},
      {"FILE:///srv/", "/srv"},
      {"file:///", "/"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:///tmp/%FF", "/tmp/\ufffd"},
      {"file:///tmp/x?y#z", "/tmp/x"},
      {"file://server/share", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
      {"https://example.org/x", std::nullopt},
      {"file:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(path_from_file_uri(c.uri), c.path) << c.uri;
}

}  // namespace
