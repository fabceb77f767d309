// The keep-awake decision on a real engine, the loop's change detection, and the logind
// inhibitor against a stand-in logind on a private bus.
#include "power/keep_awake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "job/job_ops.h"
#include "platform/sleep_inhibitor.h"
#include "runtime/child_process.h"
#include "support/engine_harness.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

using namespace wendrill;
using namespace wendrill_core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

TEST(KeepAwake, AsksTheSystemOnlyWhenTheAnswerChanges) {
  auto power = std::make_shared<SharedPowerState>();
  bool answer = false;
  std::vector<bool> told;
  KeepAwake loop([&] { return answer; }, power, [&](bool awake) { told.push_back(awake); });
  struct Step {
    bool answer;
    std::vector<bool> told;  // every request so far
  };
  // A first "no" is no change; repeated answers make no further request.
  const std::vector<Step> steps = {{false, {}},
                                   {true, {true}},
                                   {true, {true}},
                                   {false, {true, false}},
                                   {false, {true, false}},
                                   {true, {true, false, true}}};
  for (const auto& s : steps) {
    answer = s.answer;
    loop.step();
    EXPECT_EQ(told, s.told);
    std::lock_guard lock(power->mutex);
    EXPECT_EQ(power->state.keeping_awake, s.answer);
  }
}

TEST(KeepAwake, WantedWhileAJobIsQueuedOrRunningAndTheSettingIsOn) {
  wendrill_test::EngineHarness h;
  auto settings = std::make_shared<SettingsCell>(AppSettings{});
  const KeepAwakeWanted wanted = keep_awake_decision(settings, h.engine());
  EXPECT_FALSE(wanted());  // no job at all

  // A job restored as queued waits with its pause flag set, and still counts.
  DownloadJob job;
  job.id = Uuid::new_v4();
  job.url = "http://127.0.0.1:9/never.bin";
  job.filename = "never.bin";
  job.save_path = (h.download_dir() / "never.bin").string();
  job.status = JobStatus::Queued;
  restore_job(h.engine(), job);
  EXPECT_TRUE(wanted());

  AppSettings off;
  off.keep_awake = false;
  settings->write(off);
  EXPECT_FALSE(wanted());
  settings->write(AppSettings{});
  EXPECT_TRUE(wanted());
  ASSERT_TRUE(pause_job(h.engine(), job.id));
  EXPECT_FALSE(wanted());
  ASSERT_TRUE(cancel_job(h.engine(), job.id));
  EXPECT_FALSE(wanted());
}

// A system bus of our own with a stand-in logind that hands out the write end of a pipe
// per Inhibit call, so the test sees when the holder lets go.
class FakeLogind {
 public:
  FakeLogind() {
    if (!bus_daemon_.ok()) return;
    address_ = bus_daemon_.address();
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", kTable,
                                 this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0)
      return;
    ready_ = true;
    loop_ = std::thread([this] {
      while (!stop_) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return;
        if (r == 0) sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~FakeLogind() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    for (int fd : held_) ::close(fd);
  }

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Whether every holder of the n-th inhibitor has closed it, waiting up to `limit`.
  bool released(std::size_t n, std::chrono::milliseconds limit) {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      if (n >= held_.size()) return false;
      fd = held_[n];
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::read(fd, &c, 1) == 0;
  }

 private:
  static int inhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(userdata);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back({what, who, why, mode});
      self->held_.push_back(fds[0]);
    }
    r = sd_bus_reply_method_return(m, "h", fds[1]);  // the reply carries its own copy
    ::close(fds[1]);
    return r;
  }
  static constexpr sd_bus_vtable kTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  wendrill_test::PrivateBus bus_daemon_{wendrill_test::PrivateBus::Kind::System};
  std::string address_;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<int> held_;
};

TEST(SleepInhibitor, HoldsTheLogindBlockWhileAwakeIsWanted) {
  if (!wendrill_test::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup.sh)";
  FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  SleepInhibitor inhibitor(logind.address());
  inhibitor.set(true);
  EXPECT_TRUE(inhibitor.held());
  inhibitor.set(true);  // already held: no second request
  const std::vector<std::vector<std::string>> expected = {{"sleep:idle", "Wendrill", kInhibitWhy, "block"}};
  EXPECT_EQ(logind.calls(), expected);
  EXPECT_FALSE(logind.released(0, 50ms));

  inhibitor.set(false);
  EXPECT_FALSE(inhibitor.held());
  EXPECT_TRUE(logind.released(0, 20000ms));

  // Taken again after a release; the destructor lets go too.
  {
    SleepInhibitor again(logind.address());
    again.set(true);
    EXPECT_TRUE(again.held());
  }
  EXPECT_EQ(logind.calls().size(), 2u);
  EXPECT_TRUE(logind.released(1, 20000ms));
}

TEST(SleepInhibitor, WithoutABusNothingHappens) {
  wendrill_test::TempDir dir("wendrill-nobus");
  SleepInhibitor inhibitor("unix:path=" + (dir.path() / "no-bus").string());
  inhibitor.set(true);
  EXPECT_FALSE(inhibitor.held());
  inhibitor.set(false);
  EXPECT_FALSE(inhibitor.held());
}

}  // namespace
