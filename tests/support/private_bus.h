#pragma once
// A D-Bus daemon of the test's own (no service activation, everything allowed), listening
// on a socket in a temporary folder, stopped at destruction. Construct it on the test's
// own thread.
#include <filesystem>
#include <string>

#include "support/process_run.h"
#include "support/temp_dir.h"

namespace wendrill_test {

class PrivateBus {
 public:
  enum class Kind { Session, System };
  // Starts the daemon and waits (at most 30 s) until it reports its address.
  explicit PrivateBus(Kind kind = Kind::Session);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  static bool available();  // dbus-daemon is installed
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }  // "unix:path=...", empty when not up
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_{"wendrill-bus"};
  StartedProcess daemon_;
  std::string address_;
};

}  // namespace wendrill_test
