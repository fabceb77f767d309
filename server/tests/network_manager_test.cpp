// The real "--metered-probe" child against a stand-in NetworkManager on a
// private bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "net/metered_probe.h"
#include "support/private_bus.h"
#include "support/process_run.h"

namespace wendrill {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Writer = std::function<int(sd_bus_message*)>;

// One bus object's properties, each name mapped to the code that writes its value. A name left out
// is answered with an error, which is how a test makes a property unreadable.
struct FakeObject {
  std::map<std::string, Writer> props;
};

// Answers a read of any property in the tables below. Their entries all have offset 0, so userdata
// is the very FakeObject given at registration. A negative return makes sd-bus send an error reply
// instead of a value.
int get_prop(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
             sd_bus_error* error) {
  auto* obj = static_cast<FakeObject*>(userdata);
  const auto it = obj->props.find(property);
  if (it == obj->props.end()) return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, property);
  return it->second(reply);
}

// sd-bus keeps a pointer to a table instead of copying it, so the tables have static storage. The
// type string of an entry must match what the Writer stored under that name appends.
const sd_bus_vtable kManagerTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Devices", "ao", get_prop, 0, 0),
    SD_BUS_PROPERTY("PrimaryConnection", "o", get_prop, 0, 0),
    SD_BUS_PROPERTY("Metered", "u", get_prop, 0, 0),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kDeviceTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Metered", "u", get_prop, 0, 0),
    SD_BUS_PROPERTY("Ip4Config", "o", get_prop, 0, 0),
    SD_BUS_PROPERTY("Ip6Config", "o", get_prop, 0, 0),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kConfigTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("AddressData", "aa{sv}", get_prop, 0, 0),
    SD_BUS_VTABLE_END,
};

// The value is captured by copy, because the writer runs later, on the loop thread, when the probe
// asks.
Writer u32(std::uint32_t v) {
  return [v](sd_bus_message* m) { return sd_bus_message_append(m, "u", v); };
}
Writer path(std::string p) {
  return [p](sd_bus_message* m) { return sd_bus_message_append(m, "o", p.c_str()); };
}
// r carries the first failure past the remaining appends. An empty list still opens and closes the
// container, giving a valid empty array.
Writer paths(std::vector<std::string> ps) {
  return [ps](sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "o");
    for (const auto& p : ps) {
      if (r >= 0) r = sd_bus_message_append(m, "o", p.c_str());
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
  };
}
// Builds an array of dictionaries, one per address. The prefix comes before the address, so a
// reader has to get past an entry of another value type to reach the text.
Writer address_data(std::vector<std::string> addrs) {
  return [addrs](sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "a{sv}");
    for (const auto& a : addrs) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
      if (r >= 0) r = sd_bus_message_append(m, "{sv}", "prefix", "u", 24u);
      if (r >= 0) r = sd_bus_message_append(m, "{sv}", "address", "s", a.c_str());
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
  };
}

constexpr const char* kNm = "/org/freedesktop/NetworkManager";
// These prefixes both build the object paths and, in start_nm, tell which kind of object a path
// names; the trailing slash belongs to the match.
const std::string kDev = std::string(kNm) + "/Devices/";
const std::string kIp4 = std::string(kNm) + "/IP4Config/";
const std::string kIp6 = std::string(kNm) + "/IP6Config/";

// A test fills objects_, then calls start_nm, then probe. After start_nm the bus holds pointers
// into objects_ and the loop thread reads it without a lock, so it must stay unchanged until
// TearDown.
class PrivateBus : public ::testing::Test {
 protected:
  // TearDown also runs after a skip or a failed assertion here, so it has to cope with no daemon,
  // no connection and no thread.
  void SetUp() override {
    if (!wendrill_test::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    daemon_.emplace(wendrill_test::PrivateBus::Kind::System);
    ASSERT_TRUE(daemon_->ok()) << "dbus-daemon did not start";
    address_ = daemon_->address();
  }

  void TearDown() override {
    // The order matters: the loop ends before its connection is closed, as a bus connection must
    // not be used from two threads at once, and the daemon goes last.
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    daemon_.reset();
  }

  // Connects, takes the NetworkManager name and serves `objects` (unless `serve` is off).
  void start_nm(bool serve) {
    ASSERT_GE(sd_bus_new(&bus_), 0);
    ASSERT_GE(sd_bus_set_address(bus_, address_.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(bus_, 1), 0);
    ASSERT_GE(sd_bus_start(bus_), 0);
    for (auto& [p, obj] : objects_) {
      // rfind with position 0 matches only at the start, so ".../Devices/3" gets the device table.
      // The manager is compared whole, since its path is the beginning of all the others.
      const sd_bus_vtable* table = p == kNm ? kManagerTable : p.rfind(kDev, 0) == 0 ? kDeviceTable : kConfigTable;
      const char* iface = p == kNm                ? "org.freedesktop.NetworkManager"
                          : p.rfind(kDev, 0) == 0 ? "org.freedesktop.NetworkManager.Device"
                          : p.rfind(kIp4, 0) == 0 ? "org.freedesktop.NetworkManager.IP4Config"
                                                  : "org.freedesktop.NetworkManager.IP6Config";
      // obj refers to the element inside the map, whose address stays put. With no slot requested,
      // the registration lasts as long as the connection.
      ASSERT_GE(sd_bus_add_object_vtable(bus_, nullptr, p.c_str(), iface, table, &obj), 0) << p;
    }
    // The name is taken after the objects are registered, so a client that sees it finds them all.
    ASSERT_GE(sd_bus_request_name(bus_, "org.freedesktop.NetworkManager", 0), 0);
    if (!serve) return;
    loop_ = std::thread([this] {
      while (!stop_) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return;
        // Waits only when nothing is left to process, and at most 50 ms (the unit is
        // microseconds), so stop_ is noticed soon even on a quiet bus.
        if (r == 0) sd_bus_wait(bus_, 50000);
      }
    });
  }

  // The probe mode of the real program; the variable stays set for probes the code under
  // test starts itself.
  wendrill_test::ProcessResult probe() {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    // The child inherits the address set above and so reaches the private daemon instead of the
    // machine's system bus.
    return wendrill_test::run_process({WENDRILL_BINARY, "--metered-probe"}, 30s);
  }

  // A primary of "/" is the bus's way of saying no object. The manager's own Metered stays 1
  // either way, so a missing default line can only come from the path.
  void typical_machine(const std::string& primary) {
    objects_[kNm].props = {{"Devices", paths({kDev + "1", kDev + "2", kDev + "3", kDev + "4"})},
                           {"PrimaryConnection", path(primary)},
                           {"Metered", u32(1)}};
    // YES with two addresses; GUESS_NO with IPv4 and IPv6; GUESS_YES without any
    // configuration; an unreadable verdict sharing an address with device 2.
    objects_[kDev + "1"].props = {{"Metered", u32(1)}, {"Ip4Config", path(kIp4 + "1")}, {"Ip6Config", path("/")}};
    objects_[kDev + "2"].props = {
        {"Metered", u32(4)}, {"Ip4Config", path(kIp4 + "2")}, {"Ip6Config", path(kIp6 + "2")}};
    objects_[kDev + "3"].props = {{"Metered", u32(3)}, {"Ip4Config", path("/")}, {"Ip6Config", path("/")}};
    objects_[kDev + "4"].props = {{"Ip4Config", path(kIp4 + "4")}, {"Ip6Config", path("/")}};
    objects_[kIp4 + "1"].props = {{"AddressData", address_data({"10.1.0.5", "10.1.0.6"})}};
    objects_[kIp4 + "2"].props = {{"AddressData", address_data({"192.168.7.2"})}};
    // The second text does not parse as an address and must be dropped without losing fd00::2.
    objects_[kIp6 + "2"].props = {{"AddressData", address_data({"fd00::2", "not an address"})}};
    objects_[kIp4 + "4"].props = {{"AddressData", address_data({"10.1.0.6"})}};
  }

  std::optional<wendrill_test::PrivateBus> daemon_;
  std::string address_;
  sd_bus* bus_ = nullptr;
  std::map<std::string, FakeObject> objects_;
  std::thread loop_;
  std::atomic<bool> stop_{false};
};

TEST_F(PrivateBus, DeviceAddressesWithTheirVerdictAndTheDefaultLast) {
  typical_machine("/org/freedesktop/NetworkManager/ActiveConnection/1");
  start_nm(true);
  auto r = probe();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Device 3 has no address and so no line, though its verdict is 3. Device 2's verdict 4 gives 0
  // for both its IPv4 and IPv6 address.
  EXPECT_EQ(r.out, "10.1.0.5=1\n10.1.0.6=0\n192.168.7.2=0\nfd00::2=0\ndefault=1\n");
  EXPECT_EQ(r.err, "");

  // The parent side reads the same child, with a wait that a loaded machine starting a
  // sanitized binary can meet (the program's own is 6 s).
  const wendrill_core::ProbeRunner runner = [] { return wendrill_core::run_metered_probe(WENDRILL_BINARY, 30s); };
  const auto ip = [](const char* t) { return *wendrill_core::IpAddress::parse(t); };
  // The table holds the four addresses only; the default line is read separately below.
  EXPECT_EQ(wendrill_core::probe_metered_adapters(runner),
            (wendrill_core::MeteredTable{
                {ip("10.1.0.5"), true}, {ip("10.1.0.6"), false}, {ip("192.168.7.2"), false}, {ip("fd00::2"), false}}));
  ::unsetenv("WENDRILL_FORCE_METERED");
  // The variable is cleared first so that a value in the tester's environment cannot decide the
  // result. The child still finds the private bus because probe() ran earlier.
  EXPECT_EQ(wendrill_core::default_connection_metered(runner), true);
}

TEST_F(PrivateBus, NoPrimaryConnectionMeansNoDefaultLine) {
  typical_machine("/");
  start_nm(true);
  auto r = probe();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "10.1.0.5=1\n10.1.0.6=0\n192.168.7.2=0\nfd00::2=0\n");
}

TEST_F(PrivateBus, NoNetworkManagerOrOneThatNeverAnswersPrintsNothingInTime) {
  // At this point the daemon runs but nobody owns the NetworkManager name.
  auto absent = probe();
  EXPECT_EQ(absent.exit_code, 0) << absent.err;
  EXPECT_EQ(absent.out, "");

  typical_machine("/");
  start_nm(false);  // owns the name, answers nothing
  // The 20 s bound lies below both the library's 25 s and probe()'s 30 s limit, so a single call
  // left to the library's default wait would fail the test.
  const auto t0 = std::chrono::steady_clock::now();
  auto silent = probe();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(silent.exit_code, 0) << silent.err;
  EXPECT_EQ(silent.out, "");
  // The child starts a sanitized binary first, which a loaded machine makes slow; what
  // matters is that the bus calls give up by themselves, well before the bus library's
  // own 25 s.
  EXPECT_LT(took, 20s) << "bus calls give up by themselves";
}

}  // namespace
}  // namespace wendrill
