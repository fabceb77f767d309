/*
 * Holds a logind inhibitor as an open descriptor, whose value is the only state: -1 means none is
 * held. Taking one opens a bus connection for that single call and closes it again, as the lock
 * lives with the descriptor and not with the connection. A failed attempt leaves -1, so the next
 * set(true) tries again.
 */
#include "platform/sleep_inhibitor.h"

#include <fcntl.h>
#include <cstdint>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace wendrill {

namespace {

// In microseconds: the Inhibit call waits at most 3 seconds for its reply.
constexpr std::uint64_t kCallLimitUsec = 3'000'000;

sd_bus* open_inhibitor_bus(const std::optional<std::string>& address) {
  sd_bus* bus = nullptr;
  if (!address) return sd_bus_open_system(&bus) >= 0 ? bus : nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  // The address and the client flag must be set before the start; the flag makes sd-bus say Hello,
  // which a message bus expects first.
  if (sd_bus_set_address(bus, address->c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

SleepInhibitor::SleepInhibitor(std::optional<std::string> bus_address) : bus_address_(std::move(bus_address)) {}

SleepInhibitor::~SleepInhibitor() { release(); }

void SleepInhibitor::set(bool awake) {
  if (awake) {
    take();
  } else {
    release();
  }
}

void SleepInhibitor::take() {
  if (fd_ >= 0) return;
  sd_bus* bus = open_inhibitor_bus(bus_address_);
  if (bus == nullptr) return;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "Inhibit") >= 0 &&
      sd_bus_message_append(call, "ssss", "sleep:idle", "Wendrill", kInhibitWhy, "block") >= 0 &&
      sd_bus_call(bus, call, kCallLimitUsec, &error, &reply) >= 0) {
    // The copy must be made before the reply is released below, which closes the original. Numbers
    // from 3 up leave the standard streams' alone.
    int fd = -1;
    // The reply owns its descriptor; keep a copy of our own, closed on exec.
    if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_error_free(&error);
  if (reply != nullptr) sd_bus_message_unref(reply);
  if (call != nullptr) sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
}

void SleepInhibitor::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace wendrill
