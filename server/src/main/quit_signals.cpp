#include "main/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace wendrill {
namespace {

// The write end of the pipe; a signal handler can reach nothing but process-wide values.
int g_signal_pipe = -1;

void on_quit_signal(int signo) {
  const int saved = errno;
  const unsigned char n = static_cast<unsigned char>(signo);
  (void)!::write(g_signal_pipe, &n, 1);
  errno = saved;
}

}  // namespace

bool start_quit_signals(std::function<void(int)> on_signal) {
  if (g_signal_pipe >= 0) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // A full pipe drops a signal rather than block the thread the handler interrupted.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  try {
    std::thread([read_end = fds[0], on_signal = std::move(on_signal)] {
      for (;;) {
        unsigned char n = 0;
        const ssize_t got = ::read(read_end, &n, 1);
        if (got == 1) {
          on_signal(n);
        } else if (got < 0 && errno == EINTR) {
          continue;
        } else {
          return;
        }
      }
    }).detach();
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  g_signal_pipe = fds[1];
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &action, nullptr);
  return true;
}

}  // namespace wendrill
