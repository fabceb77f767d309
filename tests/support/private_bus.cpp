/*
 * Runs a dbus-daemon on a generated configuration and learns its address through a pipe. The
 * constructor writes the configuration, hands the pipe's write end to the child and reads until a
 * full line arrives. Whatever goes wrong, address_ stays empty, and that is how ok() tells
 * failure.
 */
#include "support/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace wendrill_test {

namespace {
constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
}

bool PrivateBus::available() { return ::access(kDaemon, X_OK) == 0; }

PrivateBus::PrivateBus(Kind kind) {
  const std::filesystem::path config = dir_ / "bus.conf";
  write_file(config,
             std::string("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>") +
                 (kind == Kind::System ? "system" : "session") + "</type><listen>unix:path=" + (dir_ / "bus").string() +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                 "<allow receive_sender=\"*\"/></policy></busconfig>\n");
  int fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; start_process
  // duplicates the passed end without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  ProcessOptions options;
  options.pass_fd = fds[1];
  // Its complaints (it cannot raise the descriptor limit in a sandbox) go to a file.
  options.output_file = dir_ / "daemon.log";
  // start_process puts pass_fd at descriptor 3, which must match --print-address=3. --nofork keeps
  // the daemon the direct child, so it can be stopped by pid.
  daemon_ = start_process({kDaemon, "--config-file=" + config.string(), "--nofork", "--print-address=3"}, options);
  ::close(fds[1]);
  if (!daemon_.started()) {
    ::close(fds[0]);
    return;
  }
  // The daemon prints its address once it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew on each turn, so interrupted polls do not extend the 30 s.
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // The parent's write end is closed above, so a daemon that dies early gives end of file here
    // instead of a long wait.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Text without its newline may be a cut-off address and is not used.
  if (const auto nl = text.find('\n'); nl != std::string::npos) address_ = text.substr(0, nl);
}

PrivateBus::~PrivateBus() { daemon_.stop(SIGTERM, std::chrono::seconds(10)); }

}  // namespace wendrill_test
