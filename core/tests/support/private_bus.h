#pragma once
// A session bus of our own for tests: dbus-daemon with a minimal configuration
// (no service activation), listening on a socket in a temporary folder.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace wendrill_test {

inline constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

class PrivateBus {
 public:
  // Starts the daemon and waits (at most 5 s) until it prints its address;
  // address() stays empty when it did not start.
  PrivateBus();
  // Stops the daemon and reaps it.
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace wendrill_test
