/*
 * Runs the server as a child process and learns its display number through a pipe: the constructor
 * blocks until a newline arrives, the pipe ends or the deadline passes. display_ is set only on
 * success; the failing paths leave it empty and fill error_ instead.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace wendrill_test {

Xvfb::Xvfb(int width, int height) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // Xvfb writes the display number it chose to descriptor 3 once it accepts clients.
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  ProcessOptions options;
  options.pass_fd = fds[1];
  server_ = start_process({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, options);
  // While this copy stays open, read cannot see end of file if Xvfb exits early, and the loop
  // would wait until the deadline.
  close(fds[1]);
  if (!server_.started()) {
    close(fds[0]);
    error_ = "Xvfb could not be started (is it installed? run scripts/setup.sh): " + server_.error();
    return;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    // The number may arrive in pieces, so the newline marks it complete.
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    error_ = "Xvfb did not report a display";
    server_.stop();
    return;
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() { server_.stop(SIGTERM, std::chrono::seconds(10)); }

}  // namespace wendrill_test
