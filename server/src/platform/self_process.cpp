/*
 * Starts the program's own executable again as a child, either let go at once or watched by a
 * thread, and handles what the child finds in its environment. All the launch functions go through
 * the three-argument spawn_self, which adds the window token to the entries the caller gives. On
 * the child's side, take_link_password reads and removes the password entry, and name_this_process
 * corrects the process name.
 */
#include "platform/self_process.h"

#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include <system_error>
#include <thread>

#include "platform/window_token.h"

namespace wendrill {

std::optional<wendrill_core::ChildProcess> spawn_self(const std::vector<std::string>& args,
                                                      const std::optional<std::filesystem::path>& executable,
                                                      const std::vector<std::string>& extra_env) {
  if (!executable) return std::nullopt;
  // Started through /proc/self/exe, the child would show as "exe": its argv[0] is the
  // file the link names, and the child names itself (name_this_process).
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(*executable, ec);
  std::vector<std::string> env = extra_env;
  // The token is empty when the system gave no random bytes; no entry is added then.
  if (!own_window_token().empty()) env.push_back(window_token_entry(own_window_token()));
  // The path that is run stays the given one; only argv[0] takes the link's target. A given path
  // that is no link makes read_symlink set `ec`, and argv[0] is then that path itself.
  auto child = wendrill_core::spawn_program(*executable, args, ec ? executable->string() : target.string(), env);
  if (!child) return std::nullopt;  // the callers report the failure themselves
  return std::move(*child);
}

std::optional<wendrill_core::ChildProcess> spawn_self(const std::vector<std::string>& args) {
  return spawn_self(args, wendrill_core::self_executable());
}

bool launch_self(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& executable) {
  auto child = spawn_self(args, executable);
  if (!child) return false;
  child->detach();
  return true;
}

bool launch_self_watched(const std::vector<std::string>& args, std::function<void(bool failed)> on_end,
                         const std::optional<std::filesystem::path>& executable,
                         const std::vector<std::string>& extra_env) {
  auto child = spawn_self(args, executable, extra_env);
  if (!child) return false;
  try {
    // The thread owns both the child and the callback, since it outlives this call; whatever
    // `on_end` captures must stay valid until the child ends.
    std::thread([c = std::move(*child), on_end = std::move(on_end)]() mutable {
      const std::optional<int> status = c.wait();
      // An exit code exists only after a normal exit, so WIFEXITED is tested first. Exit code 3,
      // death by a signal and a missing status all count as failed.
      const bool clean = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
      if (on_end) on_end(!clean);
    }).detach();
  } catch (const std::system_error&) {
    // No watcher: the child still runs and is reaped in the background.
  }
  return true;
}

bool launch_self_watched(const std::vector<std::string>& args, std::function<void(bool failed)> on_end) {
  return launch_self_watched(args, std::move(on_end), wendrill_core::self_executable());
}

bool launch_self(const std::vector<std::string>& args) { return launch_self(args, wendrill_core::self_executable()); }

namespace {
constexpr const char* kLinkPasswordVariable = "WENDRILL_LINK_PASSWORD";
}  // namespace

std::string link_password_entry(const std::string& password) {
  return std::string(kLinkPasswordVariable) + "=" + password;
}

std::optional<std::string> take_link_password() {
  const char* value = std::getenv(kLinkPasswordVariable);
  if (value == nullptr) return std::nullopt;
  // Copied before unsetenv, since getenv's pointer leads into the environment itself.
  std::string password = value;
  ::unsetenv(kLinkPasswordVariable);
  return password;
}

void name_this_process() {
  std::string name;
  // If the name cannot be read it stays empty, and nothing is renamed. PR_SET_NAME acts on the
  // calling thread, so the process's name changes only when the main thread calls this.
  std::getline(std::ifstream("/proc/self/comm"), name);
  if (name == "exe") ::prctl(PR_SET_NAME, "wendrill", 0, 0, 0);
}

}  // namespace wendrill
