#pragma once
// A child program started without a shell: argv array, standard input from
// /dev/null, no descriptor inherited beyond the standard ones, always reaped.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core_error.h"

namespace wendrill_core {

enum class ChildOutput : std::uint8_t {
  Inherit,  // standard output and error are the program's own
  Null,     // both go to /dev/null
};

class ChildProcess {
 public:
  // Starts `program` (a path, not searched for) with argv[0] set to it and
  // `args` after it.
  static CoreResult<std::shared_ptr<ChildProcess>> start(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         ChildOutput output);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed and reaped.
  ~ChildProcess();

  // Blocks until the child has ended and reaps it. The exit code, or none
  // when it ended by a signal or could not be waited for. After a
  // request_stop() the child gets `grace` to end before it is killed.
  std::optional<int> wait(std::chrono::milliseconds grace = std::chrono::seconds(3));

  // Asks the child to end (SIGTERM); returns at once. The thread in wait()
  // sends SIGKILL when the grace period passes. Safe from any thread.
  void request_stop();
  // SIGKILL at once; for callers that run their own grace timer.
  void kill();

  // Becomes readable when the child has ended (a pidfd), for async waits;
  // reap with wait() afterwards, which then returns at once.
  int exit_fd() const { return pidfd_; }
  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void signal(int sig);

  pid_t pid_;
  int pidfd_;
  std::mutex wait_mutex_;
  bool reaped_ = false;
  std::optional<int> exit_code_;
  std::atomic<bool> reaped_flag_{false};
  std::atomic<std::int64_t> stop_requested_at_ms_{0};
};

// Lets another thread stop the child a blocking run is waiting for, so a
// cancelled or removed job ends its ffmpeg. A stop also covers a child
// attached after it (it is stopped at once).
class ChildStopper {
 public:
  void stop();
  bool stopped() const;

  // Used by the runner around one child's life.
  void attach(const std::shared_ptr<ChildProcess>& child);
  void detach();

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::shared_ptr<ChildProcess> current_;
};

}  // namespace wendrill_core
