/*
 * Asks NetworkManager over the system bus, one blocking property read at a time, and builds a
 * table of local addresses with their device's metered verdict, plus a verdict for the primary
 * connection. Every read goes through Session::get, which charges it to one shared deadline. Only
 * a missing bus or an unreadable device list makes the query fail; later read failures leave
 * addresses out or count as not metered, so a view may be partial when time runs out.
 */
#include "platform/network_manager.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <string>

namespace wendrill {
namespace {

using wendrill_core::IpAddress;
using Clock = std::chrono::steady_clock;

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManagerIface = "org.freedesktop.NetworkManager";
constexpr const char* kDeviceIface = "org.freedesktop.NetworkManager.Device";
// Upper limit for one call, so that a single unanswered property cannot use up a larger budget.
constexpr std::chrono::milliseconds kCallLimit{1000};

struct BusRef {
  sd_bus* bus = nullptr;
  ~BusRef() {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
  }
};

struct MessageRef {
  sd_bus_message* msg = nullptr;
  ~MessageRef() {
    if (msg != nullptr) sd_bus_message_unref(msg);
  }
};

// Borrows the connection and must not outlive the BusRef that owns it. The deadline is fixed at
// construction, so each call leaves less time for those after it.
class Session {
 public:
  Session(sd_bus* bus, Clock::time_point deadline) : bus_(bus), deadline_(deadline) {}

  // Properties.Get of one property; the reply is left inside its variant.
  bool get(const std::string& path, const char* iface, const char* prop, const char* signature, MessageRef& reply) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    // sd_bus_call takes a limit of 0 as its default timeout and not as "at once", so a spent
    // budget has to end here.
    if (left.count() <= 0) return false;
    const auto limit = std::min<std::chrono::microseconds>(left, kCallLimit);
    MessageRef call;
    if (sd_bus_message_new_method_call(bus_, &call.msg, kService, path.c_str(), "org.freedesktop.DBus.Properties",
                                       "Get") < 0)
      return false;
    if (sd_bus_message_append(call.msg, "ss", iface, prop) < 0) return false;
    // Never start a service just to ask it.
    sd_bus_message_set_auto_start(call.msg, 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call(bus_, call.msg, static_cast<std::uint64_t>(limit.count()), &error, &reply.msg);
    sd_bus_error_free(&error);
    if (r < 0) return false;
    // Entering with the expected signature checks the type as well: a property of another type
    // gives an error here, and the callers see it as no value.
    return sd_bus_message_enter_container(reply.msg, 'v', signature) >= 0;
  }

  std::optional<std::uint32_t> get_u32(const std::string& path, const char* iface, const char* prop) {
    MessageRef reply;
    std::uint32_t value = 0;
    if (!get(path, iface, prop, "u", reply) || sd_bus_message_read(reply.msg, "u", &value) < 0) return std::nullopt;
    return value;
  }

  std::optional<std::string> get_path(const std::string& path, const char* iface, const char* prop) {
    MessageRef reply;
    const char* value = nullptr;
    if (!get(path, iface, prop, "o", reply) || sd_bus_message_read(reply.msg, "o", &value) < 0 || value == nullptr)
      return std::nullopt;
    // The text belongs to the message, which is released when reply goes out of scope, so it is
    // copied.
    return std::string(value);
  }

  std::optional<std::vector<std::string>> get_paths(const std::string& path, const char* iface, const char* prop) {
    MessageRef reply;
    if (!get(path, iface, prop, "ao", reply)) return std::nullopt;
    if (sd_bus_message_enter_container(reply.msg, 'a', "o") < 0) return std::nullopt;
    std::vector<std::string> out;
    const char* item = nullptr;
    int r = 0;
    while ((r = sd_bus_message_read(reply.msg, "o", &item)) > 0) out.emplace_back(item);
    // A read gives 0 at the end of the array and a negative value on bad data; a partly read list
    // is dropped.
    if (r < 0) return std::nullopt;
    return out;
  }

  // The "address" entries of an IP4Config or IP6Config object's AddressData.
  std::vector<IpAddress> addresses(const std::string& config_path, const char* iface) {
    std::vector<IpAddress> out;
    MessageRef reply;
    // The value is an array of dictionaries, one for each address, with text keys and variant
    // values. Addresses read before a malformed spot are kept.
    if (!get(config_path, iface, "AddressData", "aa{sv}", reply)) return out;
    sd_bus_message* m = reply.msg;
    if (sd_bus_message_enter_container(m, 'a', "a{sv}") < 0) return out;
    while (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
      while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return out;
        const char* text = nullptr;
        if (key != nullptr && std::string_view(key) == "address" && sd_bus_message_enter_container(m, 'v', "s") > 0) {
          if (sd_bus_message_read(m, "s", &text) < 0) return out;
          sd_bus_message_exit_container(m);
          if (text != nullptr) {
            if (auto ip = IpAddress::parse(text)) out.push_back(*ip);
          }
        } else if (sd_bus_message_skip(m, "v") < 0) {
          return out;
        }
        // An entry can be left only once it is fully read, which is why the values of other keys
        // are skipped above.
        if (sd_bus_message_exit_container(m) < 0) return out;
      }
      if (sd_bus_message_exit_container(m) < 0) return out;
    }
    return out;
  }

 private:
  sd_bus* bus_;
  Clock::time_point deadline_;
};

void record(MeteredView& view, const IpAddress& ip, bool metered) {
  auto it = std::find_if(view.addresses.begin(), view.addresses.end(), [&](const auto& e) { return e.first == ip; });
  if (it != view.addresses.end()) {
    it->second = metered;  // a later device with the same address wins
  } else {
    view.addresses.emplace_back(ip, metered);
  }
}

}  // namespace

bool nm_metered_counts(std::uint32_t value) { return value == 1 || value == 3; }

std::optional<MeteredView> query_network_manager(std::chrono::milliseconds budget) {
  BusRef bus;
  if (sd_bus_open_system(&bus.bus) < 0) return std::nullopt;
  Session session(bus.bus, Clock::now() + budget);

  const auto devices = session.get_paths(kManagerPath, kManagerIface, "Devices");
  if (!devices) return std::nullopt;

  MeteredView view;
  for (const auto& device : *devices) {
    // An unreadable verdict counts as not metered.
    const bool metered = nm_metered_counts(session.get_u32(device, kDeviceIface, "Metered").value_or(0));
    const std::pair<const char*, const char*> configs[] = {
        {"Ip4Config", "org.freedesktop.NetworkManager.IP4Config"},
        {"Ip6Config", "org.freedesktop.NetworkManager.IP6Config"},
    };
    for (const auto& [prop, iface] : configs) {
      const auto config = session.get_path(device, kDeviceIface, prop);
      // NetworkManager gives "/" where there is no such object, for example for a device without
      // an IPv6 configuration.
      if (!config || *config == "/") continue;
      for (const auto& ip : session.addresses(*config, iface)) record(view, ip, metered);
    }
  }

  const auto primary = session.get_path(kManagerPath, kManagerIface, "PrimaryConnection");
  // default_metered stays empty unless there is a primary connection and its verdict could be
  // read, so "unknown" stays apart from "not metered".
  if (primary && *primary != "/") {
    if (auto metered = session.get_u32(kManagerPath, kManagerIface, "Metered")) {
      view.default_metered = nm_metered_counts(*metered);
    }
  }
  return view;
}

}  // namespace wendrill
