/*
 * Starts a child with posix_spawn, follows it through a pidfd and reaps it once, in wait or in the
 * destructor. request_stop only notes the time and sends SIGTERM; the later SIGKILL comes from
 * wait, so the grace period is enforced only while a thread is waiting. ChildStopper covers a stop
 * that arrives before or after the child is attached: stop and attach meet under one mutex, and
 * whichever comes second passes the request on.
 */
#include "post/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace wendrill_core {
namespace {

// glibc 2.36 declares these without C linkage for C++; the system calls are
// used directly.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

// The steady clock keeps the grace period unaffected by changes of the system time.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Each flag is set once its init has succeeded, so that an early return destroys only what
  // exists.
  bool actions_ok = false, attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

CoreResult<std::shared_ptr<ChildProcess>> ChildProcess::start(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args,
                                                              ChildOutput output) {
  SpawnSetup s;
  if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0)
    return fail(CoreError::io(std::error_code(rc, std::generic_category())));
  s.actions_ok = true;
  if (int rc = posix_spawnattr_init(&s.attr); rc != 0)
    return fail(CoreError::io(std::error_code(rc, std::generic_category())));
  s.attr_ok = true;

  // The child carries out these actions in the order they are added. Unless the output is Null, it
  // shares this program's stdout and stderr.
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && output == ChildOutput::Null) {
    rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  }
  // Comes last and closes everything from 3 up, so that the child holds none of this program's
  // other descriptors open.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  // Signal dispositions and the mask the program may have changed for
  // itself (an ignored SIGPIPE, blocked signals) are not handed on.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return fail(CoreError::io(std::error_code(rc, std::generic_category())));

  std::string path = program.string();
  std::vector<char*> argv;
  // Two extra slots hold the program path and the closing null. The pointers lead into path and
  // copies, which must stay unchanged until posix_spawn returns.
  argv.reserve(args.size() + 2);
  argv.push_back(path.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return fail(CoreError::io(std::error_code(rc, std::generic_category())));

  int pidfd = pidfd_open(pid, 0);
  if (pidfd < 0) {
    // Saved first, because kill and waitpid may overwrite errno. A child without a pidfd could not
    // be followed, so it is killed and reaped before the error is returned.
    int err = errno;
    ::kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(CoreError::io(std::error_code(err, std::generic_category())));
  }
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, pidfd));
}

// Dropping the last reference to a running child kills it and blocks until it is reaped, so no
// zombie stays behind.
ChildProcess::~ChildProcess() {
  if (!reaped_flag_.load()) {
    signal(SIGKILL);
    siginfo_t info{};
    while (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) < 0 && errno == EINTR) {
    }
  }
  close(pidfd_);
}

void ChildProcess::signal(int sig) {
  // A pidfd names this child even after it ended, so no other process can
  // get the signal.
  if (!reaped_flag_.load()) pidfd_send_signal(pidfd_, sig, nullptr, 0);
}

void ChildProcess::request_stop() {
  std::int64_t expected = 0;
  // Only the first request sets the time, so repeated stops do not extend the grace period, though
  // each sends SIGTERM again. Zero means that no stop was asked for.
  stop_requested_at_ms_.compare_exchange_strong(expected, now_ms());
  signal(SIGTERM);
}

void ChildProcess::kill() { signal(SIGKILL); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds grace) {
  // Held for the whole wait: a second caller blocks until the child is reaped, then gets the
  // stored result. The signalling methods do not take this lock and read the atomic reaped_flag_
  // instead, so they work during a wait.
  std::lock_guard lock(wait_mutex_);
  if (reaped_) return exit_code_;
  bool killed = false;
  for (;;) {
    // A pidfd becomes readable when its process ends.
    pollfd p{pidfd_, POLLIN, 0};
    // Short ticks only while a stop is pending, to send SIGKILL in time.
    int timeout = stop_requested_at_ms_.load() != 0 && !killed ? 100 : 1000;
    int r = poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) break;
    std::int64_t asked = stop_requested_at_ms_.load();
    // With a grace of 3000 ms, SIGKILL follows about 3000 to 3100 ms after the request. A request
    // made during a 1000 ms tick is noticed only when that tick ends, so a very short grace can
    // stretch to about a second.
    if (asked != 0 && !killed && now_ms() - asked >= grace.count()) {
      signal(SIGKILL);
      killed = true;
    }
  }
  siginfo_t info{};
  int r;
  while ((r = waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  reaped_flag_.store(true);
  // A child ended by a signal sets no exit code.
  if (r == 0 && info.si_code == CLD_EXITED) exit_code_ = info.si_status;
  return exit_code_;
}

void ChildStopper::stop() {
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    child = current_;
  }
  // Called outside the lock; the local shared_ptr keeps the child alive even if detach runs
  // meanwhile.
  if (child) child->request_stop();
}

bool ChildStopper::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void ChildStopper::attach(const std::shared_ptr<ChildProcess>& child) {
  bool stop_now;
  {
    std::lock_guard lock(mutex_);
    current_ = child;
    // Read under the same lock that stores the child, or a stop arriving between the two steps
    // could miss it.
    stop_now = stopped_;
  }
  if (stop_now) child->request_stop();
}

// stopped_ stays set, so a child attached after a stop is asked to stop at once.
void ChildStopper::detach() {
  std::lock_guard lock(mutex_);
  current_.reset();
}

}  // namespace wendrill_core
