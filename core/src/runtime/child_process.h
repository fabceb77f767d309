#pragma once
// Starting other programs: argv arrays through posix_spawn, never a shell.
// A child gets no descriptor beyond stdin, stdout and stderr (and those its
// caller passes it by name), and every child is reaped, either by its owner
// or by a background waiter.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace wendrill_core {

// The running executable as a path that can be started again, or nothing
// when the system cannot tell it.
std::optional<std::filesystem::path> self_executable();

// A started child process. Move-only; dropping one that may still run hands
// it to a background waiter so it never stays a zombie.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // True while the child runs. An ended child is reaped here; a state that
  // cannot be read counts as ended.
  bool alive();
  // Blocks until the child has ended; its wait status, or nothing when it
  // cannot be waited for.
  std::optional<int> wait();
  // The wait status once the child has been reaped here.
  std::optional<int> status() const { return status_; }
  // Lets go of the child without waiting; a background waiter reaps it.
  void detach();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
};

// Whether a started child still runs (waitpid WNOHANG semantics).
inline bool child_alive(ChildProcess& child) { return child.alive(); }

// Starts `program` with `args` (argv[0] is the program path) as an ordinary
// child: it shares the environment, current folder and standard streams of
// this process and no other descriptor. The error is the system's reason.
// `arg0`, when given, is the child's argv[0] in place of the path (what process lists
// show for a program started through /proc/self/exe). `extra_env` ("NAME=value") is set
// over the inherited environment: it is how a secret reaches a child, as its environment,
// unlike its argv, is readable by its own user alone.
Result<ChildProcess, std::string> spawn_program(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::optional<std::string>& arg0 = std::nullopt,
                                                const std::vector<std::string>& extra_env = {});

struct RunOptions {
  // Wall-clock budget for the child to finish and close its outputs.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // After the budget: SIGTERM, this long to go, then SIGKILL.
  std::chrono::milliseconds kill_grace{std::chrono::milliseconds(500)};
  // Bytes kept of each output; the rest is read and dropped.
  std::size_t max_capture = 8 * 1024 * 1024;
  // Polled about every 100 ms when set; true stops the child as on a timeout.
  std::function<bool()> cancelled;
  // Descriptors the child gets as 3, 4, ... in this order (close-on-exec ones too), so
  // that it reaches files and folders the caller holds as /proc/self/fd/3/…
  std::vector<int> passed_fds;
};

struct ProgramOutput {
  int wait_status = 0;  // as from waitpid
  std::string out;
  std::string err;

  bool exited() const;
  int exit_code() const;  // -1 unless the child exited normally
};

struct RunFailure {
  enum class Kind { Start, Timeout, Cancelled };
  Kind kind = Kind::Start;
  std::string message;
  // What the child wrote before it was stopped.
  std::string out;
  std::string err;
};

// Runs `program` with `args`, standard input from the null device, both
// outputs captured. The child and whatever it starts form their own process
// group, which is stopped (TERM, then KILL) and reaped when the budget runs
// out, so nothing is left behind.
Result<ProgramOutput, RunFailure> run_program(const std::filesystem::path& program,
                                              const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace wendrill_core
