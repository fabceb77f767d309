#include "runtime/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace wendrill_core {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::system_category().message(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reaps a child nobody waits for any more, on a thread of its own.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: a last non-blocking try, so an ended child goes at once.
    int st = 0;
    ::waitpid(pid, &st, WNOHANG);
  }
}

struct SpawnPlan {
  std::array<int, 3> stdio{-1, -1, -1};  // -1: inherited
  bool own_group = false;
  std::optional<std::string> arg0;     // argv[0]; none: the program's path
  std::vector<std::string> extra_env;  // "NAME=value", over this process's environment
  std::vector<int> passed;             // given to the child as descriptors 3, 4, ...
};

// This process's environment with `extra` ("NAME=value") set over it.
std::vector<char*> environment_with(const std::vector<std::string>& extra) {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto same_name = [&](const std::string& x) {
      const std::size_t eq = x.find('=');
      return entry.size() > eq && entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1);
    };
    if (std::none_of(extra.begin(), extra.end(), same_name)) env.push_back(*e);
  }
  for (const auto& x : extra) env.push_back(const_cast<char*>(x.c_str()));
  env.push_back(nullptr);
  return env;
}

Result<pid_t, std::string> spawn_with(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      const SpawnPlan& plan) {
  const std::string path = program.string();
  const std::string& arg0 = plan.arg0 ? *plan.arg0 : path;
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(arg0.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return fail(errno_text(rc));
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(errno_text(rc));
  }

  int rc = 0;
  for (int target = 0; target < 3 && rc == 0; ++target) {
    if (plan.stdio[target] >= 0) rc = posix_spawn_file_actions_adddup2(&actions, plan.stdio[target], target);
  }
  // Passed descriptors go through copies above the child's numbers, so that no dup2 lands
  // on a descriptor still to be passed.
  std::vector<int> lifted;
  for (std::size_t i = 0; i < plan.passed.size() && rc == 0; ++i) {
    const int high = ::fcntl(plan.passed[i], F_DUPFD_CLOEXEC, static_cast<int>(3 + plan.passed.size()));
    if (high < 0) {
      rc = errno;
      break;
    }
    lifted.push_back(high);
    rc = posix_spawn_file_actions_adddup2(&actions, high, static_cast<int>(3 + i));
  }
  // Whatever else this process holds open stays out of the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, static_cast<int>(3 + plan.passed.size()));

  // Start the child with a clean signal state: blocked or ignored signals
  // (SIGPIPE in particular) would otherwise survive the exec.
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGALRM, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (plan.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0 && plan.own_group) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  std::vector<char*> env;
  if (!plan.extra_env.empty()) env = environment_with(plan.extra_env);
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), env.empty() ? environ : env.data());

  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  for (const int fd : lifted) ::close(fd);
  if (rc != 0) return fail(errno_text(rc));
  return pid;
}

Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // The descriptor is close-on-exec by definition.
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

// Has the child ended? Looks without reaping, so its pid (and process group)
// cannot be taken by another process meanwhile.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;
  }
}

int reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return st;
}

// TERM the group, give it the grace time, KILL what is left, reap the leader.
void stop_group(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(-pid, SIGTERM);
  const auto until = Clock::now() + grace;
  while (!has_ended(pid) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(-pid, SIGKILL);
  reap(pid);
}

}  // namespace

std::optional<std::filesystem::path> self_executable() {
  // The running image itself, even when its file was renamed or replaced.
  static constexpr const char* kSelf = "/proc/self/exe";
  if (::access(kSelf, X_OK) != 0) return std::nullopt;
  return std::filesystem::path(kSelf);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), status_(other.status_) {
  other.pid_ = -1;
  other.reaped_ = false;
  other.status_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    detach();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    status_ = other.status_;
    other.pid_ = -1;
    other.reaped_ = false;
    other.status_.reset();
  }
  return *this;
}

ChildProcess::~ChildProcess() { detach(); }

bool ChildProcess::alive() {
  if (!valid() || reaped_) return false;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
      reaped_ = true;
      status_ = st;
      return false;
    }
    if (errno == EINTR) continue;
    reaped_ = true;  // state unreadable: counts as ended
    return false;
  }
}

std::optional<int> ChildProcess::wait() {
  if (!valid()) return std::nullopt;
  if (reaped_) return status_;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) {
      reaped_ = true;
      status_ = st;
      return status_;
    }
    if (errno == EINTR) continue;
    reaped_ = true;
    return std::nullopt;
  }
}

void ChildProcess::detach() {
  if (valid() && !reaped_ && alive()) reap_in_background(pid_);
  pid_ = -1;
  reaped_ = false;
  status_.reset();
}

Result<ChildProcess, std::string> spawn_program(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::optional<std::string>& arg0,
                                                const std::vector<std::string>& extra_env) {
  SpawnPlan plan;
  plan.arg0 = arg0;
  plan.extra_env = extra_env;
  auto pid = spawn_with(program, args, plan);
  if (!pid) return fail(std::move(pid).error());
  return ChildProcess(*pid);
}

bool ProgramOutput::exited() const { return WIFEXITED(wait_status); }
int ProgramOutput::exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

namespace {

// A child's standard streams: input from the null device, both outputs into our pipes.
struct CaptureFds {
  Fd null_in;
  Fd out_r, out_w;
  Fd err_r, err_w;
};

Result<CaptureFds, std::string> open_capture_fds() {
  CaptureFds f;
  f.null_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!f.null_in.open()) return fail(errno_text(errno));
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno_text(errno));
  f.out_r = Fd(out_pipe[0]);
  f.out_w = Fd(out_pipe[1]);
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno_text(errno));
  f.err_r = Fd(err_pipe[0]);
  f.err_w = Fd(err_pipe[1]);
  return f;
}

// Reads what a started child writes until both its outputs have ended and so has the child,
// within the deadline and while the run is not cancelled.
class OutputReader {
 public:
  OutputReader(pid_t pid, Fd out, Fd err, const RunOptions& options, Clock::time_point deadline)
      : pid_(pid),
        out_(std::move(out)),
        err_(std::move(err)),
        pidfd_(open_pidfd(pid)),
        options_(options),
        deadline_(deadline) {}

  using Stop = std::pair<RunFailure::Kind, std::string>;

  // Why the run must stop before its end; none once all was read and the child ended.
  std::optional<Stop> read_all() {
    while (out_.open() || err_.open() || !exited_) {
      if (options_.cancelled && options_.cancelled()) return Stop{RunFailure::Kind::Cancelled, "cancelled"};
      const auto now = Clock::now();
      if (now >= deadline_) return Stop{RunFailure::Kind::Timeout, "timed out"};
      if (auto failed = poll_once(next_wait(now))) return Stop{RunFailure::Kind::Timeout, std::move(*failed)};
      if (!exited_) exited_ = has_ended(pid_);
    }
    return std::nullopt;
  }

  bool exited() const { return exited_; }
  ProgramOutput& output() { return output_; }

 private:
  // Until the deadline, but soon enough to see a cancel, and an end the kernel cannot
  // tell us of without a pidfd.
  std::chrono::milliseconds next_wait(Clock::time_point now) const {
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
    if (options_.cancelled) wait = std::min(wait, std::chrono::milliseconds(100));
    if (!exited_ && !pidfd_.open()) wait = std::min(wait, std::chrono::milliseconds(10));
    return wait;
  }

  // Waits for output or the child's end and reads what came; poll's error when it fails.
  std::optional<std::string> poll_once(std::chrono::milliseconds wait) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    int out_slot = -1, err_slot = -1;
    if (out_.open()) {
      out_slot = static_cast<int>(count);
      fds[count++] = {out_.get(), POLLIN, 0};
    }
    if (err_.open()) {
      err_slot = static_cast<int>(count);
      fds[count++] = {err_.get(), POLLIN, 0};
    }
    if (!exited_ && pidfd_.open()) fds[count++] = {pidfd_.get(), POLLIN, 0};

    const int ready = ::poll(fds.data(), count, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) return errno_text(errno);
    if (ready > 0) {
      if (out_slot >= 0 && fds[out_slot].revents != 0) drain(out_, output_.out);
      if (err_slot >= 0 && fds[err_slot].revents != 0) drain(err_, output_.err);
    }
    return std::nullopt;
  }

  void drain(Fd& fd, std::string& into) {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf_.data(), buf_.size());
      if (n > 0) {
        const std::size_t room = options_.max_capture > into.size() ? options_.max_capture - into.size() : 0;
        into.append(buf_.data(), std::min(room, static_cast<std::size_t>(n)));
        return;  // back to poll; one read per wake keeps both pipes moving
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.reset();  // end of stream or a read error
      return;
    }
  }

  const pid_t pid_;
  Fd out_, err_;
  const Fd pidfd_;
  const RunOptions& options_;
  const Clock::time_point deadline_;
  bool exited_ = false;
  ProgramOutput output_;
  std::array<char, 65536> buf_;
};

}  // namespace

Result<ProgramOutput, RunFailure> run_program(const std::filesystem::path& program,
                                              const std::vector<std::string>& args, const RunOptions& options) {
  auto start_failure = [](std::string message) {
    return fail(RunFailure{RunFailure::Kind::Start, std::move(message), {}, {}});
  };
  auto fds = open_capture_fds();
  if (!fds) return start_failure(std::move(fds).error());

  SpawnPlan plan;
  plan.stdio = {fds->null_in.get(), fds->out_w.get(), fds->err_w.get()};
  plan.own_group = true;
  plan.passed = options.passed_fds;
  const auto started = Clock::now();
  auto spawned = spawn_with(program, args, plan);
  if (!spawned) return start_failure(std::move(spawned).error());
  const pid_t pid = *spawned;
  fds->null_in.reset();
  fds->out_w.reset();
  fds->err_w.reset();

  OutputReader reader(pid, std::move(fds->out_r), std::move(fds->err_r), options, started + options.timeout);
  if (auto stop = reader.read_all()) {
    if (!reader.exited()) {
      stop_group(pid, options.kill_grace);
    } else {
      // The ended leader is not reaped yet, so its group id is still ours:
      // only helpers it left behind can hold the pipes now.
      ::kill(-pid, SIGKILL);
      reap(pid);
    }
    ProgramOutput& got = reader.output();
    return fail(RunFailure{stop->first, std::move(stop->second), std::move(got.out), std::move(got.err)});
  }
  ProgramOutput result = std::move(reader.output());
  result.wait_status = reap(pid);
  return result;
}

}  // namespace wendrill_core
