#pragma once
// The one way tests start other programs (test peers, outside tools, the real executable):
// an argument list, a deadline, and an environment that always points the update check at
// loopback, so no test reaches beyond this machine.
//
// run_process blocks until the child ends or its deadline passes; start_process hands back
// a running child that is stopped and reaped when its handle goes. Both are called from the
// test's own thread.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendrill_test {

// What every child sees as WENDRILL_UPDATE_URL: a loopback port where nothing listens.
inline constexpr const char* kLoopbackUpdateUrl = "http://127.0.0.1:9/releases/latest";

struct ProcessOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  std::string input{};  // fed to standard input; empty: the input is closed at once
  // Variables set (a value) or removed (none) on top of the test's own environment.
  // WENDRILL_UPDATE_URL may only be set to another loopback address.
  std::map<std::string, std::optional<std::string>> env{};
  // When set, standard output and error go to this file instead of being captured.
  std::filesystem::path output_file{};
  // start_process only: when set, standard error goes here and the output file holds only
  // standard output.
  std::filesystem::path error_file{};
  // start_process only: a descriptor of ours passed to the child as descriptor 3.
  int pass_fd = -1;
};

struct ProcessResult {
  int exit_code = -1;  // -1: killed at the deadline, ended by a signal or not started
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Starts argv[0] (searched on PATH), feeds it the input and waits at most the timeout;
// a program still running then is killed with everything it started.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options);
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::string& input = {});

// A running child in a process group of its own; it is sent SIGTERM should the thread that
// started it end first.
class StartedProcess {
 public:
  StartedProcess() = default;
  StartedProcess(StartedProcess&& other) noexcept;
  StartedProcess& operator=(StartedProcess&& other) noexcept;
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;
  ~StartedProcess();  // stop()

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }  // why it did not start
  // True while the child runs; an ended child is reaped here.
  bool alive();
  // Waits up to `limit` for the child to end by itself; its exit code (-1 for a signal),
  // or none when it still runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  // Sends `signal` to the child alone (not its group) while it runs.
  void signal(int signal);
  // Sends `signal` to the child's group; then waits up to `grace` and kills what is left.
  // Returns the exit code as wait_for_exit does; safe to call twice.
  std::optional<int> stop(int signal = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  friend StartedProcess start_process(const std::vector<std::string>&, const ProcessOptions&);
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  bool stopped_ = false;
  std::string error_;
};

// Starts argv[0] (searched on PATH) without waiting, standard input from the null device,
// both outputs to the output file (or the null device); input and timeout are not used.
StartedProcess start_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The environment a child gets: the test's own with `overrides` applied and the update
// address on loopback. Fails the running test when an override points it elsewhere.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& overrides);

// Whether a URL's host is 127.0.0.0/8, localhost or [::1].
bool is_loopback_url(const std::string& url);

}  // namespace wendrill_test
