#pragma once
// Keeping the computer from sleeping on its own: a logind "sleep:idle" block inhibitor,
// held as the descriptor logind hands out and released by closing it. Without a system
// bus or logind nothing happens.
#include <optional>
#include <string>

namespace wendrill {

inline constexpr const char* kInhibitWhy = "Downloads are queued or running";

class SleepInhibitor {
 public:
  // `bus_address` none: the system bus (DBUS_SYSTEM_BUS_ADDRESS, else its usual socket).
  explicit SleepInhibitor(std::optional<std::string> bus_address = std::nullopt);
  ~SleepInhibitor();
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // Takes the inhibitor when `awake` and none is held; releases a held one otherwise.
  // Blocks for at most a few seconds on the bus.
  void set(bool awake);
  bool held() const { return fd_ >= 0; }

 private:
  void take();
  void release();

  std::optional<std::string> bus_address_;
  int fd_ = -1;
};

}  // namespace wendrill
