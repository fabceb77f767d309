/*
 * Starts the program under test as a child process with a controlled environment, sends its output
 * to files in the test's home folder, and lets the test poll, signal and query it over HTTP. The
 * constructor only spawns, so a test has to wait until the program is ready before it sends
 * requests. The process id and the reaped flag are shared by waiting, signalling and destruction:
 * once the exit status is collected, nothing is sent to that id again.
 */
#include "wendrill_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/temp_dir.h"

extern char** environ;

namespace wendrill_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

WendrillProcess::WendrillProcess(WendrillOptions options) : options_(std::move(options)) {
  port_ = options_.port ? options_.port : free_tcp_port();
  // Numbers the log files per run, so a second process over the same home writes wendrill-2.out
  // and leaves the first one's wendrill-1.out readable.
  static int serial = 0;
  const std::string n = std::to_string(++serial);
  out_ = options_.home / ("wendrill-" + n + ".out");
  err_ = options_.home / ("wendrill-" + n + ".err");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  env["HOME"] = options_.home.string();
  env["WENDRILL_DATA_DIR"] = data_dir().string();
  env["WENDRILL_DOWNLOAD_DIR"] = download_dir().string();
  env["WENDRILL_BIND"] = "127.0.0.1:" + std::to_string(port_);
  // Port 9 (discard) on loopback: the release check fails at once and never leaves the host.
  env["WENDRILL_UPDATE_URL"] = "http://127.0.0.1:9/latest";
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
  env["NO_COLOR"] = "1";
  // Mesa keeps allocations until its driver unloads; the process ends by _Exit anyway.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  env.erase("WAYLAND_DISPLAY");
  if (options_.display.empty()) {
    env.erase("DISPLAY");
  } else {
    env["DISPLAY"] = options_.display;
  }
  // Applied last, so a test's own entries win over the inherited ones and the ones set above.
  for (const auto& [k, v] : options_.env) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // The pointers lead into env_text, which must stay unchanged until the spawn is done.
  std::vector<char*> envp;
  for (auto& t : env_text) envp.push_back(t.data());
  envp.push_back(nullptr);

  std::vector<std::string> args;
  if (options_.without_root_override && ::geteuid() == 0) {
    // Root writes read-only files through its capabilities; the user's program would not.
    args = {"/usr/bin/setpriv", "--bounding-set=-all", "--inh-caps=-all"};
  }
  args.push_back(WENDRILL_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Keeps the test's own sockets and files from being inherited and held open by the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // No PATH search happens here, so argv[0] must be a path. After a failure the -1 turns signals,
  // waits and the destructor into no-ops.
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

WendrillProcess::~WendrillProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string WendrillProcess::out() const { return read_file(out_); }
std::string WendrillProcess::err() const { return read_file(err_); }

bool WendrillProcess::wait_for_log(std::string_view text, std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        if (out().find(text) != std::string::npos) return true;
        return false;
      },
      limit);
}

// Gives nothing when the process never started or still runs at the limit, the exit code after a
// normal exit, and -1 after death by a signal. Later calls answer from the saved status.
std::optional<int> WendrillProcess::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  if (!reaped_) {
    const bool ended = eventually(
        [&] {
          const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
          return r == pid_ || r < 0;
        },
        limit);
    if (!ended) return std::nullopt;
    // From here the kernel may give the id to another process, so it must not be signalled.
    reaped_ = true;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void WendrillProcess::signal(int signo) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

RawResponse WendrillProcess::request(std::string_view method, std::string_view path, std::string_view json) const {
  std::string req = std::string(method) + " " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n";
  if (!json.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) + "\r\n";
  } else if (method == "POST" || method == "PUT") {
    // States that no body follows, so the server need not wait for one.
    req += "Content-Length: 0\r\n";
  }
  req += "\r\n";
  req += json;
  return raw_request(port_, req);
}

}  // namespace wendrill_test
