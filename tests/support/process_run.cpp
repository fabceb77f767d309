/*
 * Starts child programs in two ways: run_process feeds and drains one until it ends, and
 * start_process returns a handle to one that keeps running. Both take their environment from
 * child_environment, which keeps the update URL on loopback, and both put the child in a process
 * group of its own, so that a kill of the negative pid also reaches what it started. A child can
 * be reaped once only, so its exit code is stored as soon as try_reap or kill_and_reap yields it.
 */
#include "support/process_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace wendrill_test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kUpdateVar = "WENDRILL_UPDATE_URL";

std::string host_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  std::string authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last @ counts, so a host-like text in the user part is not taken for the host.
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority.front() == '[') {
    // An IPv6 host holds colons itself, so it is cut at the bracket: in [::1]:80 the bracket
    // closes at index 4 and the three characters before it are ::1.
    const auto close = authority.find(']');
    return close == std::string::npos ? std::string{} : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

// A descriptor that becomes readable when the child ends, or -1 where the kernel has none.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// A child ended by a signal has no exit code and gives -1.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Reaps the child if it has ended; its exit code then.
std::optional<int> try_reap(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // waitpid gives 0 while the child still runs, which falls through to nullopt.
  if (r == pid) return exit_code_of(status);
  if (r < 0) return -1;  // not ours to wait for any more
  return std::nullopt;
}

// Waits up to `limit` for the child to end; its exit code once reaped.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
  // Each turn tries to reap before it looks at the clock, so even a zero limit collects a child
  // that has already ended. The pidfd merely wakes the poll early; without one the loop sleeps at
  // most 5 ms at a time.
  const auto deadline = Clock::now() + limit;
  const int pidfd = open_pidfd(pid);
  for (;;) {
    if (auto code = try_reap(pid)) {
      if (pidfd >= 0) ::close(pidfd);
      return code;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return std::nullopt;
}

// Kills the child's group and reaps the child.
int kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  // Waits without a limit, since SIGKILL cannot be caught or ignored.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_code_of(status);
}

// Either a pid, or -1 with the reason in error.
struct Spawned {
  pid_t pid = -1;
  std::string error;
};

// Starts the child in a group of its own with the given descriptors as 0, 1 and 2.
Spawned spawn_child(const std::vector<std::string>& argv, const ProcessOptions& options, int in_fd, int out_fd,
                    int err_fd) {
  Spawned s;
  if (argv.empty()) {
    s.error = "no program given";
    return s;
  }
  // envp and args hold pointers into these strings, so env and argv must live until the spawn call
  // returns.
  const std::vector<std::string> env = child_environment(options.env);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // dup2 leaves the copies on 1 and 2 open across exec, while the close-on-exec originals vanish.
  // out_fd and err_fd may be the same descriptor.
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group numbered like the child's pid. Blocked and ignored signals would
  // otherwise survive exec, and run_process ignores SIGPIPE in this very process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The spawn functions return the error number instead of setting errno, hence strerror(rc).
  const int rc = ::posix_spawnp(&s.pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    s.pid = -1;
    s.error = "cannot start " + argv[0] + ": " + std::strerror(rc);
  }
  return s;
}

}  // namespace

bool is_loopback_url(const std::string& url) {
  const std::string host = host_of(url);
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Starts from this process's variables and applies the overrides: a value sets a variable, nullopt
// removes it.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& overrides) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    // Splits at the first equals sign, so a value may contain more of them.
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : overrides) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  // A missing or non-loopback update URL is replaced, even when an override removed it. The test
  // fails only if it asked for such a URL itself; one inherited from the environment is replaced
  // silently.
  const auto update = vars.find(kUpdateVar);
  if (update == vars.end() || !is_loopback_url(update->second)) {
    if (const auto asked = overrides.find(kUpdateVar); asked != overrides.end() && asked->second) {
      ADD_FAILURE() << "a test started a program with " << kUpdateVar << "=" << *asked->second
                    << ", which is not a loopback address";
    }
    vars[kUpdateVar] = kLoopbackUpdateUrl;
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::string& input) {
  ProcessOptions options;
  options.timeout = timeout;
  options.input = input;
  return run_process(argv, options);
}

// Runs a program to its end or to the timeout, collecting its output. It is finished when the
// child is reaped and both output pipes are at end of file, so a descendant that keeps a pipe open
// prolongs the run.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  const auto deadline = Clock::now() + options.timeout;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int file_fd = -1;
  // With an output file, both streams share one descriptor and so one write position, and
  // result.out and result.err get no child output.
  const bool to_file = !options.output_file.empty();
  const auto close_all = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &file_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  };
  // Without input no pipe is made, and spawn_child gives the child /dev/null to read.
  if (!options.input.empty() && ::pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  if (to_file) {
    file_fd = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file_fd < 0) {
      result.err = "cannot open " + options.output_file.string();
      close_all();
      return result;
    }
  } else if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    close_all();
    return result;
  }
  const Spawned s =
      spawn_child(argv, options, in_pipe[0], to_file ? file_fd : out_pipe[1], to_file ? file_fd : err_pipe[1]);
  // These ends now belong to the child. While the parent held a write end open, its own read end
  // would never see end of file.
  for (int* fd : {&in_pipe[0], &out_pipe[1], &err_pipe[1], &file_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (s.pid <= 0) {
    result.err = s.error;
    close_all();
    return result;
  }

  ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading fails the write, not the test
  std::size_t written = 0;
  // A blocking write of a large input could hang while the child is itself stuck writing output
  // that nobody reads.
  if (in_pipe[1] >= 0) ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  const int pidfd = open_pidfd(s.pid);
  std::optional<int> code;
  char buf[65536];
  // One turn reaps if possible, checks the clock, then polls whatever is still open.
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0 || !code) {
    if (!code) code = try_reap(s.pid);
    if (code && out_pipe[0] < 0 && err_pipe[0] < 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[4];
    // Each index is the pipe's slot in fds, or -1 when it is not polled. With output to a file,
    // input pending and a pidfd, in_i is 0, the pidfd takes slot 1 and n is 2.
    int n = 0, out_i = -1, err_i = -1, in_i = -1;
    if (out_pipe[0] >= 0) fds[out_i = n++] = {out_pipe[0], POLLIN, 0};
    if (err_pipe[0] >= 0) fds[err_i = n++] = {err_pipe[0], POLLIN, 0};
    if (in_pipe[1] >= 0) fds[in_i = n++] = {in_pipe[1], POLLOUT, 0};
    if (!code && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    // Without a pidfd the child's end is noticed on the next turn.
    const int wait_ms =
        (!code && pidfd < 0) ? std::min<int>(5, static_cast<int>(left.count())) : static_cast<int>(left.count());
    const int pr = ::poll(fds, n, wait_ms);
    if (pr <= 0) continue;
    // Reads at most one buffer per turn. A hang-up can still have data behind it, so the pipe is
    // closed at a read of 0 or at an error other than EINTR, not at POLLHUP itself.
    const auto drain = [&](int i, int& fd, std::string& into) {
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    };
    drain(out_i, out_pipe[0], result.out);
    drain(err_i, err_pipe[0], result.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::write(in_pipe[1], options.input.data() + written, options.input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // A real write error, such as EPIPE from a child that closed its input, counts as all
      // written, so the pipe is closed below and the run goes on.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
      if (written >= options.input.size()) {
        ::close(in_pipe[1]);
        // Closing the write end is what gives the child end of file on its input.
        in_pipe[1] = -1;
      }
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  if (result.timed_out) {
    // On a timeout the child may already be reaped while a descendant holds a pipe open; the group
    // kill below covers that case. exit_code is not set then.
    if (!code) kill_and_reap(s.pid);
    ::kill(-s.pid, SIGKILL);  // what it started and left behind
  } else {
    // The loop ends without a timeout only once code is set.
    result.exit_code = *code;
  }
  close_all();
  return result;
}

// Forks a child that outlives this call. A failed fork or an empty argv is reported in error_, but
// a failed execve shows only later, as exit code 127.
StartedProcess start_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  StartedProcess p;
  if (argv.empty()) {
    p.error_ = "no program given";
    return p;
  }
  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  std::string program = argv[0];
  // execve does not search PATH, so the search is done here. In /usr/bin:/bin the first colon is
  // at 8, the next entry starts at 9 and ends at 13, and at = 14 ends the loop; empty entries are
  // skipped.
  if (program.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
      const auto colon = std::min(dirs.find(':', at), dirs.size());
      const std::string candidate = dirs.substr(at, colon - at) + "/" + argv[0];
      if (colon > at && ::access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
      at = colon + 1;
    }
  }
  const std::vector<std::string> env = child_environment(options.env);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string output = options.output_file.empty() ? std::string("/dev/null") : options.output_file.string();
  const int out_flags = O_WRONLY | O_CREAT | (options.output_file.empty() ? 0 : O_TRUNC);
  const std::string error_output = options.error_file.string();
  const int pass_fd = options.pass_fd;
  // Noted before the fork, for the child to compare with its parent's pid.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    p.error_ = std::string("fork failed: ") + std::strerror(errno);
    return p;
  }
  if (pid == 0) {
    // The child goes when the thread that started it ends, so a test that crashes
    // leaves nothing running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent was gone before prctl took effect, no death signal would come; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec, so each goes back to its default; the ones that
    // cannot be changed just fail.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(output.c_str(), out_flags, 0600);
    const int err = error_output.empty() ? out : ::open(error_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    // Parked at 100 first, so that the dup2 calls onto 0, 1 and 2 cannot overwrite it before it
    // moves to 3.
    if (pass_fd >= 0 && ::dup2(pass_fd, 100) < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // close_range then drops every other inherited descriptor, including the parked copy and the
    // originals of in, out and err.
    if (pass_fd >= 0) {
      ::dup2(100, 3);
      ::close_range(4, ~0U, 0);
    } else {
      ::close_range(3, ~0U, 0);
    }
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  p.pid_ = pid;
  ::setpgid(pid, pid);  // also from here, so the group exists before the child runs
  return p;
}

// The source is left with pid -1, so its destructor does not stop the child that has moved here.
StartedProcess::StartedProcess(StartedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      stopped_(std::exchange(other.stopped_, false)),
      error_(std::move(other.error_)) {}

StartedProcess& StartedProcess::operator=(StartedProcess&& other) noexcept {
  if (this != &other) {
    // The child held until now is stopped first, as its pid is about to be overwritten.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    stopped_ = std::exchange(other.stopped_, false);
    error_ = std::move(other.error_);
  }
  return *this;
}

StartedProcess::~StartedProcess() { stop(); }

bool StartedProcess::alive() {
  // Once an exit code is stored, waitpid must not be called again: it would fail and give -1 in
  // place of the real code.
  if (pid_ <= 0 || exit_code_) return false;
  exit_code_ = try_reap(pid_);
  return !exit_code_;
}

// Gives -1 when no child was started and nullopt when it still runs after `limit`; the child is
// not signalled.
std::optional<int> StartedProcess::wait_for_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (!exit_code_) exit_code_ = reap_within(pid_, limit);
  return exit_code_;
}

void StartedProcess::signal(int signal) {
  // alive() reaps first, so a child that has ended is not signalled under a pid that may be in use
  // again. This reaches the child alone, not its group.
  if (alive()) ::kill(pid_, signal);
}

// Sends `signal` to the group, waits up to `grace`, then kills. A child already known to have
// ended skips straight to the last kill, which clears its leftovers.
std::optional<int> StartedProcess::stop(int signal, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  // Later calls return the stored code and send nothing, since the group number may belong to
  // other processes by then.
  if (stopped_) return exit_code_;
  stopped_ = true;
  if (!exit_code_) {
    ::kill(-pid_, signal);
    exit_code_ = reap_within(pid_, grace);
    if (!exit_code_) exit_code_ = kill_and_reap(pid_);
  }
  ::kill(-pid_, SIGKILL);  // what it started and left behind
  return exit_code_;
}

}  // namespace wendrill_test
