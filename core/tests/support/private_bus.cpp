/*
 * Starts dbus-daemon on a socket in a temporary folder and learns its address through a pipe that
 * the child sees as descriptor 3. When a pipe, the spawn or the wait for the address fails, the
 * constructor just returns, and callers can tell by an empty address(). pid_ is above zero while
 * there is a child, and the destructor uses that to decide whether to stop it.
 */
#include "support/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

namespace wendrill_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

PrivateBus::PrivateBus() : dir_("wendrill-bus") {
  const std::filesystem::path config = dir_ / "bus.conf";
  wendrill_test::write_file(config,
                            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig><type>session</type><listen>unix:path=" +
                                (dir_ / "bus").string() +
                                "</listen><auth>EXTERNAL</auth>"
                                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // Keep both ends above 3 so the child's fd 3 is a fresh, inheritable copy.
  const int read_end = fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
  const int write_end = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  close(fds[0]);
  close(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end, 3);
  // Its complaints (it cannot raise the descriptor limit in a sandbox) go to a file.
  const std::string log = (dir_ / "daemon.log").string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string config_arg = "--config-file=" + config.string();
  // --nofork keeps the daemon in the spawned process, so pid_ is the one to signal and reap.
  std::vector<char*> argv = {const_cast<char*>(kDbusDaemon), const_cast<char*>(config_arg.c_str()),
                             const_cast<char*>("--nofork"), const_cast<char*>("--print-address=3"), nullptr};
  const int rc = posix_spawn(&pid_, kDbusDaemon, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy closed, the child holds the last write end, and read() returns 0 if the daemon
  // dies before it prints an address.
  close(write_end);
  if (rc != 0) {
    pid_ = -1;
    close(read_end);
    return;
  }
  // The daemon prints its address once it listens.
  const auto deadline = Clock::now() + 5s;
  std::string text;
  // Polls in 100 ms slices so the deadline is checked even while nothing arrives; the address may
  // come in pieces, so text collects up to the newline.
  while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{read_end, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(read_end, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(read_end);
  if (const auto nl = text.find('\n'); nl != std::string::npos) address_ = text.substr(0, nl);
}

PrivateBus::~PrivateBus() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + 5s;
  // waitpid() gives 0 while the daemon still runs; its pid or an error ends the loop.
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace wendrill_test
