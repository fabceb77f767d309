/*
 * Runs the real tray code against a private D-Bus daemon and checks what a desktop's tray host
 * would see and trigger. FakeWatcher plays the host's side and records registrations, TrayThread
 * runs run_tray beside the test, and the fixture's own client connection reads properties and
 * sends clicks. What the tray does comes back through two channels: the MainWindowSignals handed
 * to it and a captured log. A test starts the watcher first, then the tray, and waits for the
 * registration before it calls the item, because the item's bus name may not exist earlier. The
 * last test uses the process-wide tray and signals instead.
 */
#include "tray/tray.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "icon/app_icon.h"
#include "support/eventually.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"
#include "tray/tray_events.h"

namespace {

using wendrill_test::eventually;

using namespace std::chrono_literals;
using wendrill::MainWindowSignals;
using wendrill::TrayIconState;

// The path is fixed, and SetUp skips the tests when no executable is found there.
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Replaces the tray's logger with one that keeps the last 64 messages in memory. Call it before
// the tray starts, so that a logger looked up by name is already this one.
std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> capture_tray_log() {
  // Registering a name that is already taken throws, and each test of the fixture registers this
  // one anew, so the old logger has to go first.
  spdlog::drop("wendrill::tray");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  // Level, logger name, then text, which gives lines like "info wendrill::tray tray icon created".
  // The searches in the tests rely on exactly this layout.
  sink->set_pattern("%l %n %v");
  spdlog::register_logger(std::make_shared<spdlog::logger>("wendrill::tray", sink));
  return sink;
}

std::string joined(const std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt>& sink) {
  std::string all;
  for (const std::string& line : sink->last_formatted()) all += line;
  return all;
}

using wendrill_test::PrivateBus;

// Opens a connection of its own to the bus at the address, or returns null when a step fails. The
// caller owns it and closes it with sd_bus_flush_close_unref.
sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  // Being a bus client makes sd-bus say Hello to the daemon, without which the connection gets no
  // unique name and cannot request others.
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  // The unit is microseconds, so a call without an answer fails after 20 s.
  sd_bus_set_method_call_timeout(bus, 20'000'000);
  return bus;
}

// A tray host's watcher: owns org.kde.StatusNotifierWatcher and records registrations,
// serving its connection on a thread of its own until destroyed.
class FakeWatcher {
 public:
  // The object is added and the name taken before the thread starts, so a tray created after this
  // constructor finds the watcher at once, and from then on only the thread uses the connection.
  // When setting up fails, bus_ is null and no thread runs, which is why the tests check ok()
  // first.
  explicit FakeWatcher(const std::string& address, bool host = true) : host_(host) {
    bus_ = connect(address);
    if (bus_ == nullptr) return;
    if (sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", kVtable,
                                 this) < 0 ||
        sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) < 0) {
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
      return;
    }
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        run_posted();
        // A positive result means something was handled and more may be queued, so the loop goes
        // round again without waiting.
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        // Waits at most 20 ms. Neither stop_ nor posted work wakes this wait, so its length bounds
        // how late they are noticed on an idle bus.
        sd_bus_wait(bus_, 20'000);
      }
    });
  }

  // The thread has to be joined before the connection is closed, because it uses it until its last
  // round. Closing also gives up the watcher's name, which is how a test makes the tray host
  // vanish.
  ~FakeWatcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }

  bool ok() const { return bus_ != nullptr; }

  // A host comes or goes, announced as a tray host's watcher does.
  void set_host(bool host) {
    // Only queues the change, because an sd-bus connection must not be used from two threads at
    // once. The call returns before the signal is sent, so callers have to wait for its effect.
    std::lock_guard lock(mutex_);
    posted_.push_back([this, host] {
      // The property changes before the signal goes out, so a tray that reads it again on the
      // signal gets the new value.
      host_ = host;
      sd_bus_emit_signal(bus_, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", "");
    });
  }

  // The service name of the n-th registration (0-based), waiting for it up to 5 s.
  std::optional<std::string> registration(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so a registration that arrived earlier is returned
    // at once and no wake-up can be missed.
    if (!cv_.wait_for(lock, 5s, [&] { return registered_.size() > n; })) return std::nullopt;
    return registered_[n];
  }

 private:
  // Takes the whole queue under the lock and runs it after releasing it, so set_host is not held
  // up by bus traffic. Jobs run in the order they were posted.
  void run_posted() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      work.swap(posted_);
    }
    for (auto& w : work) w();
  }

  static int get_host(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                      sd_bus_error*) {
    // A D-Bus boolean is passed through the variable arguments as an int, hence the 1 or 0.
    return sd_bus_message_append(reply, "b", static_cast<FakeWatcher*>(userdata)->host_.load() ? 1 : 0);
  }

  static int on_register(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeWatcher*>(userdata);
    const char* service = nullptr;
    const int r = sd_bus_message_read(m, "s", &service);
    // A negative return makes sd-bus answer the caller with an error, and nothing is recorded.
    if (r < 0) return r;
    {
      std::lock_guard lock(self->mutex_);
      // The text belongs to the message, so a copy is stored. It is recorded before the reply
      // leaves, so registration() can return while the tray is still waiting for its answer. That
      // is why tests poll for the icon state afterwards.
      self->registered_.emplace_back(service);
    }
    self->cv_.notify_all();
    return sd_bus_reply_method_return(m, "");
  }

  // The table is static because sd-bus refers to it for as long as the object exists. The offset
  // of 0 hands the callbacks the FakeWatcher pointer itself as userdata.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", on_register, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", get_host, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
      SD_BUS_SIGNAL("StatusNotifierHostUnregistered", "", 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Guards registered_ and posted_, which the test's thread and the bus thread share.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> registered_;
  std::vector<std::function<void()>> posted_;
  std::atomic<bool> host_;
};

// run_tray on its own thread; stopping it is bounded like every other wait here.
class TrayThread {
 public:
  // Waiting goes through a future because std::thread::join has no time limit. The stop token is
  // put in here, so whatever the caller passed as stop is replaced.
  explicit TrayThread(wendrill::TrayOptions options) {
    std::promise<void> finished;
    done_ = finished.get_future();
    options.stop = stop_.get_token();
    thread_ = std::thread([options = std::move(options), finished = std::move(finished)]() mutable {
      wendrill::run_tray(options);
      // Reached only after run_tray has returned, so a ready future means the tray has really
      // ended.
      finished.set_value();
    });
  }

  // True when run_tray has returned within `limit`.
  bool returned_within(std::chrono::milliseconds limit) { return done_.wait_for(limit) == std::future_status::ready; }

  ~TrayThread() {
    // Harmless when the tray has ended by itself: the future is ready then and the join returns
    // promptly.
    stop_.request_stop();
    if (!returned_within(5000ms)) {
      ADD_FAILURE() << "run_tray did not stop within 5 s";
      // A tray that ignores the stop request can be neither joined nor left running, since it uses
      // objects of the test that are about to be destroyed. Ending the process turns a hang into a
      // visible failure.
      std::abort();
    }
    thread_.join();
  }

 private:
  std::stop_source stop_;
  std::future<void> done_;
  std::thread thread_;
};

// Gives each test its own bus, client connection, log and signals. Watcher and tray are locals of
// the test body, so they are gone before TearDown closes the client and before the signals and the
// bus are destroyed. Declaring the tray after the watcher makes it stop first, while the watcher
// can still answer.
class TrayOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, but TearDown still runs, so client_ has to be
    // checked for null there.
    if (access(kDbusDaemon, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup.sh)";
    bus_.emplace();
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
    client_ = connect(bus_->address());
    ASSERT_NE(client_, nullptr);
    log_ = capture_tray_log();
  }

  void TearDown() override {
    if (client_ != nullptr) sd_bus_flush_close_unref(client_);
  }

  // The tray runs inside the test process, so the name carries this process's id: with id 4242 it
  // is org.kde.StatusNotifierItem-4242-1. The tests expect the trailing 1 from each new tray, also
  // after registering a second time.
  std::string expected_service() const { return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"; }

  // Calls a method of the item or its menu; returns the reply (null on error, with `error` set).
  sd_bus_message* call(const char* path, const char* interface, const char* member, sd_bus_error* error,
                       const char* types, ...) {
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    // Addressing the item by its well-known name checks along the way that the tray owns that
    // name. A message that cannot be built returns null with `error` left as it was.
    if (sd_bus_message_new_method_call(client_, &m, expected_service().c_str(), path, interface, member) < 0) {
      return nullptr;
    }
    va_list ap;
    va_start(ap, types);
    // The signature decides how the variable arguments are read, so their types and number have to
    // fit it exactly.
    const int r = sd_bus_message_appendv(m, types, ap);
    va_end(ap);
    // A time-out of 0 takes the connection's default, the 20 s set in connect. The reply belongs
    // to the caller, who has to unref it.
    if (r >= 0) sd_bus_call(client_, m, 0, error, &reply);
    sd_bus_message_unref(m);
    return reply;
  }

  std::optional<PrivateBus> bus_;
  sd_bus* client_ = nullptr;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_;
  MainWindowSignals signals_;
};

TEST_F(TrayOnBus, RegistersWithTheWatcherAndServesItsProperties) {
  FakeWatcher watcher(bus_->address());
  ASSERT_TRUE(watcher.ok());
  // The last member is the stop token, left empty because TrayThread supplies its own.
  TrayThread tray({bus_->address(), &signals_, {}});
  const auto service = watcher.registration(0);
  ASSERT_TRUE(service.has_value()) << "the item did not register within 5 s";
  EXPECT_EQ(*service, expected_service());
  // The watcher notes the registration before it replies, so the tray may learn of its success a
  // moment later. The state is polled for that reason.
  ASSERT_TRUE(eventually([&] { return signals_.tray_icon() == TrayIconState::shown; }));
  EXPECT_NE(joined(log_).find("info wendrill::tray tray icon created"), std::string::npos) << joined(log_);

  const std::string svc = expected_service();
  const struct {
    const char* property;
    const char* value;
  } texts[] = {{"Category", "ApplicationStatus"}, {"Id", "wendrill"}, {"Title", "Wendrill"}, {"Status", "Active"}};
  for (const auto& t : texts) {
    char* value = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ASSERT_GE(sd_bus_get_property_string(client_, svc.c_str(), kItemPath, kItemInterface, t.property, &error, &value),
              0)
        << t.property << ": " << (error.message ? error.message : "");
    EXPECT_STREQ(value, t.value) << t.property;
    // The property call allocates the string for the caller, who frees it with free.
    std::free(value);
    sd_bus_error_free(&error);
  }

  // ToolTip (icon name, icon pixmaps, title, description).
  {
    sd_bus_message* reply = nullptr;
    ASSERT_GE(sd_bus_get_property(client_, svc.c_str(), kItemPath, kItemInterface, "ToolTip", nullptr, &reply,
                                  "(sa(iiay)ss)"),
              0);
    const char* icon_name = nullptr;
    const char* title = nullptr;
    const char* description = nullptr;
    ASSERT_GE(sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss"), 0);
    ASSERT_GE(sd_bus_message_read(reply, "s", &icon_name), 0);
    // Values are read strictly in signature order, so the pixmaps have to be passed over before
    // the title can be reached.
    ASSERT_GE(sd_bus_message_skip(reply, "a(iiay)"), 0);
    ASSERT_GE(sd_bus_message_read(reply, "ss", &title, &description), 0);
    EXPECT_EQ(std::string(title), wendrill::kTrayToolTip);
    // Compares with the literal text too, so a change of the constant alone does not go unnoticed.
    EXPECT_EQ(std::string(title), "Wendrill \xE2\x80\x94 Download Manager");
    sd_bus_message_unref(reply);
  }

  // Menu and ItemIsMenu: a left click activates, the menu lives at its own path.
  {
    sd_bus_message* reply = nullptr;
    ASSERT_GE(sd_bus_get_property(client_, svc.c_str(), kItemPath, kItemInterface, "Menu", nullptr, &reply, "o"), 0);
    const char* path = nullptr;
    ASSERT_GE(sd_bus_message_read(reply, "o", &path), 0);
    // The path points into the reply, so it is compared before the reply is released.
    EXPECT_STREQ(path, kMenuPath);
    sd_bus_message_unref(reply);
    // Starts at a value that is neither true nor false, so 0 can only come from the property.
    int is_menu = -1;
    ASSERT_GE(sd_bus_get_property_trivial(client_, svc.c_str(), kItemPath, kItemInterface, "ItemIsMenu", nullptr, 'b',
                                          &is_menu),
              0);
    EXPECT_EQ(is_menu, 0);
  }

  // IconPixmap: several sizes of our icon as ARGB32 in network byte order.
  {
    sd_bus_message* reply = nullptr;
    ASSERT_GE(
        sd_bus_get_property(client_, svc.c_str(), kItemPath, kItemInterface, "IconPixmap", nullptr, &reply, "a(iiay)"),
        0);
    ASSERT_GE(sd_bus_message_enter_container(reply, 'a', "(iiay)"), 0);
    std::vector<int> sizes;
    // Entering returns 0 at the end of the array, which ends the loop.
    while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
      std::int32_t w = 0, h = 0;
      const void* data = nullptr;
      std::size_t size = 0;
      ASSERT_GE(sd_bus_message_read(reply, "ii", &w, &h), 0);
      ASSERT_GE(sd_bus_message_read_array(reply, 'y', &data, &size), 0);
      ASSERT_EQ(w, h);
      // Four bytes per pixel without row padding: a 32 by 32 icon takes 4096 bytes.
      ASSERT_EQ(size, static_cast<std::size_t>(w) * h * 4);
      sizes.push_back(w);
      if (w == 32) {
        const auto rgba = wendrill::load_app_icon(32);
        const auto* argb = static_cast<const std::uint8_t*>(data);
        // The icon is loaded as R, G, B, A and sent as A, R, G, B, so each pixel is rotated by one
        // byte: alpha moves from offset 3 to 0 and the colours move up by one. Pixel 2 starts at i
        // = 8 in both buffers.
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
          ASSERT_EQ(argb[i], rgba[i + 3]) << "alpha of pixel " << i / 4;
          ASSERT_EQ(argb[i + 1], rgba[i]) << "red of pixel " << i / 4;
          ASSERT_EQ(argb[i + 2], rgba[i + 1]) << "green of pixel " << i / 4;
          ASSERT_EQ(argb[i + 3], rgba[i + 2]) << "blue of pixel " << i / 4;
        }
      }
      // The struct has to be left before the next one can be entered.
      ASSERT_GE(sd_bus_message_exit_container(reply), 0);
    }
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), 32), sizes.end());
    EXPECT_GE(sizes.size(), 3u);
    sd_bus_message_unref(reply);
  }

  // GetLayout of the whole menu: root with "Open Wendrill", a separator, "Close Wendrill".
  {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Asks from parent 0, the root, with depth -1 for all levels. The final 0 is the element count
    // of the empty array of property names, which asks for every property.
    sd_bus_message* reply = call(kMenuPath, kMenuInterface, "GetLayout", &error, "iias", 0, -1, 0);
    ASSERT_NE(reply, nullptr) << (error.message ? error.message : "");
    std::uint32_t revision = 0;
    std::int32_t root = -1;
    ASSERT_GE(sd_bus_message_read(reply, "u", &revision), 0);
    ASSERT_GE(sd_bus_message_enter_container(reply, 'r', "ia{sv}av"), 0);
    ASSERT_GE(sd_bus_message_read(reply, "i", &root), 0);
    EXPECT_EQ(root, 0);
    ASSERT_GE(sd_bus_message_skip(reply, "a{sv}"), 0);
    ASSERT_GE(sd_bus_message_enter_container(reply, 'a', "v"), 0);
    std::vector<std::string> entries;
    // Each child is a variant holding a node of the same shape as the root: id, properties,
    // children.
    while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
      std::int32_t id = 0;
      ASSERT_GE(sd_bus_message_enter_container(reply, 'r', "ia{sv}av"), 0);
      ASSERT_GE(sd_bus_message_read(reply, "i", &id), 0);
      // Sums an entry up as its id and the value of its label or type, for instance "2:separator".
      // A labelled entry that also sent a type would get both and fail the comparison.
      std::string entry = std::to_string(id) + ":";
      ASSERT_GE(sd_bus_message_enter_container(reply, 'a', "{sv}"), 0);
      while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        ASSERT_GE(sd_bus_message_read(reply, "s", &key), 0);
        if (std::string_view(key) == "label" || std::string_view(key) == "type") {
          const char* value = nullptr;
          ASSERT_GE(sd_bus_message_read(reply, "v", "s", &value), 0);
          entry += value;
        } else {
          // Unknown properties still have to be consumed, or leaving the dictionary entry would
          // fail.
          ASSERT_GE(sd_bus_message_skip(reply, "v"), 0);
        }
        ASSERT_GE(sd_bus_message_exit_container(reply), 0);
      }
      // Unwinds in the order of nesting: the property array, then the skipped children, then the
      // struct and the variant around it.
      ASSERT_GE(sd_bus_message_exit_container(reply), 0);
      ASSERT_GE(sd_bus_message_skip(reply, "av"), 0);
      ASSERT_GE(sd_bus_message_exit_container(reply), 0);
      ASSERT_GE(sd_bus_message_exit_container(reply), 0);
      entries.push_back(entry);
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"1:Open Wendrill", "2:separator", "3:Close Wendrill"}));
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = call(kMenuPath, kMenuInterface, "GetProperty", &error, "is", 3, "label");
    ASSERT_NE(reply, nullptr) << (error.message ? error.message : "");
    const char* label = nullptr;
    ASSERT_GE(sd_bus_message_read(reply, "v", "s", &label), 0);
    EXPECT_STREQ(label, "Close Wendrill");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  // The flags are checked after all the reads, so a request raised by one of them would show here.
  EXPECT_FALSE(signals_.take_show_request()) << "reading the icon requests nothing";
  EXPECT_FALSE(signals_.quit_requested());
}

TEST_F(TrayOnBus, ClicksAndMenuEntriesReachTheWindowSignals) {
  FakeWatcher watcher(bus_->address());
  ASSERT_TRUE(watcher.ok());
  TrayThread tray({bus_->address(), &signals_, {}});
  ASSERT_TRUE(watcher.registration(0).has_value());

  // The call returns after the tray handled it, so the flags can be read at once.
  auto ok = [&](const char* path, const char* interface, const char* member, auto... args) {
    // Sends one call and reports a refusal with the tray's own error text. It also returns the
    // outcome, so ASSERT_TRUE can end the test at the first failed call.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = call(path, interface, member, &error, args...);
    const bool fine = reply != nullptr;
    if (!fine) ADD_FAILURE() << member << ": " << (error.message ? error.message : "no reply");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return fine;
  };

  ASSERT_TRUE(ok(kItemPath, kItemInterface, "Activate", "ii", 10, 20));  // left click
  EXPECT_TRUE(signals_.take_show_request());
  ASSERT_TRUE(ok(kItemPath, kItemInterface, "SecondaryActivate", "ii", 10, 20));  // middle click
  ASSERT_TRUE(ok(kItemPath, kItemInterface, "ContextMenu", "ii", 10, 20));        // right click
  // The variant takes two arguments, its signature "i" and the value 0, followed by the timestamp.
  // An event other than "clicked" must have no effect, even on a valid entry.
  ASSERT_TRUE(ok(kMenuPath, kMenuInterface, "Event", "isvu", 1, "hovered", "i", 0, 0u));
  ASSERT_TRUE(ok(kMenuPath, kMenuInterface, "AboutToShow", "i", 0));
  // Taking the request above cleared it, so this one check covers all four calls since then.
  EXPECT_FALSE(signals_.take_show_request());

  ASSERT_TRUE(ok(kMenuPath, kMenuInterface, "Event", "isvu", wendrill::kTrayOpenItem, "clicked", "i", 0, 0u));
  EXPECT_TRUE(signals_.take_show_request());
  EXPECT_FALSE(signals_.quit_requested());

  // An unknown entry is refused and requests nothing.
  {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Uses call() directly because the helper above would count the expected refusal as a failure.
    sd_bus_message* reply = call(kMenuPath, kMenuInterface, "Event", &error, "isvu", 99, "clicked", "i", 0, 0u);
    EXPECT_EQ(reply, nullptr);
    EXPECT_TRUE(sd_bus_error_has_name(&error, SD_BUS_ERROR_INVALID_ARGS)) << (error.name ? error.name : "");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    EXPECT_FALSE(signals_.take_show_request());
  }

  // EventGroup: "Close Wendrill" among an unknown id, which comes back as an id error.
  {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The 2 is the array length, followed by four fields and the variant's signature for each
    // event. The unknown id stands first, so the test also shows that it does not keep the later
    // event from being handled.
    sd_bus_message* reply = call(kMenuPath, kMenuInterface, "EventGroup", &error, "a(isvu)", 2, 99, "clicked", "i", 0,
                                 0u, wendrill::kTrayCloseItem, "clicked", "i", 0, 0u);
    ASSERT_NE(reply, nullptr) << (error.message ? error.message : "");
    const void* ids = nullptr;
    std::size_t size = 0;
    ASSERT_GE(sd_bus_message_read_array(reply, 'i', &ids, &size), 0);
    // The size is in bytes, so this means exactly one id was returned.
    ASSERT_EQ(size, sizeof(std::int32_t));
    EXPECT_EQ(*static_cast<const std::int32_t*>(ids), 99);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  EXPECT_TRUE(signals_.quit_requested());
  EXPECT_TRUE(signals_.take_show_request()) << "a quit also brings the window forward";
}

TEST_F(TrayOnBus, CloseWendrillRequestsQuit) {
  FakeWatcher watcher(bus_->address());
  ASSERT_TRUE(watcher.ok());
  TrayThread tray({bus_->address(), &signals_, {}});
  ASSERT_TRUE(watcher.registration(0).has_value());
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // Sends the close click as a single Event on fresh signals, where the test before sends it
  // inside a group.
  sd_bus_message* reply =
      call(kMenuPath, kMenuInterface, "Event", &error, "isvu", wendrill::kTrayCloseItem, "clicked", "i", 0, 0u);
  ASSERT_NE(reply, nullptr) << (error.message ? error.message : "");
  sd_bus_message_unref(reply);
  EXPECT_TRUE(signals_.quit_requested());
  EXPECT_TRUE(signals_.take_show_request());
}

// A tray host that restarts (its watcher leaves the bus and comes back) gets the icon again.
TEST_F(TrayOnBus, FollowsTheWatcherLeavingAndComingBack) {
  // Held in an optional so that the watcher can be destroyed and built again while the tray keeps
  // running. It is built in place because its mutex and atomics cannot be moved.
  std::optional<FakeWatcher> watcher(std::in_place, bus_->address());
  ASSERT_TRUE(watcher->ok());
  TrayThread tray({bus_->address(), &signals_, {}});
  ASSERT_TRUE(watcher->registration(0).has_value());
  ASSERT_TRUE(eventually([&] { return signals_.tray_icon() == TrayIconState::shown; }));

  watcher.reset();
  ASSERT_TRUE(eventually([&] { return signals_.tray_icon() == TrayIconState::absent; }))
      << "the icon left with its host";
  watcher.emplace(bus_->address());
  ASSERT_TRUE(watcher->ok());
  // The new watcher starts with an empty list, so index 0 is the registration made after its
  // return.
  const auto again = watcher->registration(0);
  ASSERT_TRUE(again.has_value()) << "the item did not register with the new watcher";
  EXPECT_EQ(*again, expected_service());
  EXPECT_TRUE(eventually([&] { return signals_.tray_icon() == TrayIconState::shown; }));
}

// A watcher without a host shows nothing: the icon counts as absent until a host registers.
TEST_F(TrayOnBus, FollowsTheTrayHostOfTheWatcher) {
  FakeWatcher watcher(bus_->address(), /*host=*/false);
  ASSERT_TRUE(watcher.ok());
  TrayThread tray({bus_->address(), &signals_, {}});
  ASSERT_TRUE(watcher.registration(0).has_value());
  // The registration itself succeeded, so the absent state comes from the missing host and not
  // from a failed start.
  ASSERT_TRUE(eventually([&] { return signals_.tray_icon() == TrayIconState::absent; }));
  watcher.set_host(true);
  ASSERT_TRUE(eventually([&] { return signals_.tray_icon() == TrayIconState::shown; }));
  watcher.set_host(false);
  ASSERT_TRUE(eventually([&] { return signals_.tray_icon() == TrayIconState::absent; }));
  EXPECT_NE(joined(log_).find("warning wendrill::tray no tray host is registered"), std::string::npos) << joined(log_);
}

TEST_F(TrayOnBus, WithoutAWatcherTheTrayEndsWithAnError) {
  TrayThread tray({bus_->address(), &signals_, {}});
  // A call left to the bus's own 25 s time-out would miss this bound.
  ASSERT_TRUE(tray.returned_within(5000ms)) << "run_tray must return when there is no tray host";
  EXPECT_EQ(signals_.tray_icon(), TrayIconState::absent);
  // Read after run_tray has returned, so the log holds all that the tray wrote while running.
  const std::string log = joined(log_);
  EXPECT_NE(log.find("error wendrill::tray failed to create tray icon error=\""), std::string::npos) << log;
  // The error wording is left open, but it has to name the service that is missing.
  EXPECT_NE(log.find("org.kde.StatusNotifierWatcher"), std::string::npos) << log;
  EXPECT_EQ(log.find("tray icon created"), std::string::npos) << log;
}

TEST(Tray, WithoutASessionBusTheProcessTrayEndsWithAnError) {
  wendrill_test::TempDir dir("wendrill-nobus");
  // Points into a new temporary directory where nothing listens, so connecting fails at once
  // whatever session the tests run in.
  const std::string address = "unix:path=" + (dir / "no-bus-here").string();
  // Set before the thread that reads it starts, because changing the environment while another
  // thread reads it is a data race.
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1), 0);
  auto log = capture_tray_log();
  // The call without options uses the session bus from the environment and the process-wide
  // signals, which are checked below.
  auto finished = std::async(std::launch::async, [] { wendrill::run_tray(); });
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready) << "run_tray must return without a session bus";
  EXPECT_EQ(wendrill::main_window_signals().tray_icon(), TrayIconState::absent);
  EXPECT_FALSE(wendrill::tray_icon_shown());
  const std::string text = joined(log);
  EXPECT_NE(text.find("error wendrill::tray failed to create tray icon error=\""), std::string::npos) << text;
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
