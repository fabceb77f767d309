#pragma once
// The program's own executable started again as a window child.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/child_process.h"

namespace wendrill {

// Starts the running executable with `args` (without the program path), each
// reaching the child's argv unchanged. The child shares environment, current
// folder and standard streams, and no other descriptor, and is handed this
// process's window token (platform/window_token.h) in its environment. Nothing
// when the executable cannot be told or the start fails.
std::optional<wendrill_core::ChildProcess> spawn_self(const std::vector<std::string>& args);
// The same with the executable given (tests start a stand-in program).
std::optional<wendrill_core::ChildProcess> spawn_self(const std::vector<std::string>& args,
                                                      const std::optional<std::filesystem::path>& executable,
                                                      const std::vector<std::string>& extra_env = {});

// Starts the child and lets go of it at once (it is reaped when it ends);
// true when the child started.
bool launch_self(const std::vector<std::string>& args);
bool launch_self(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& executable);

// Starts the child and watches it on a thread of its own, which reaps it and
// then calls `on_end` there with whether it failed (it ended with anything but
// exit code 0); true when the child started.
bool launch_self_watched(const std::vector<std::string>& args, std::function<void(bool failed)> on_end);
// `extra_env` ("NAME=value") is set over the child's inherited environment.
bool launch_self_watched(const std::vector<std::string>& args, std::function<void(bool failed)> on_end,
                         const std::optional<std::filesystem::path>& executable,
                         const std::vector<std::string>& extra_env = {});

// A link's password reaches a window child in its environment, never in its argv, which
// any user of the machine can read: link_password_entry is the entry to hand it, and the
// child takes it with take_link_password, out of its environment, so that nothing it
// starts inherits it.
std::string link_password_entry(const std::string& password);
std::optional<std::string> take_link_password();

// A process started through /proc/self/exe is named "exe" in process lists (ps, top):
// names this one "wendrill" then. A process started under its file's name keeps it.
void name_this_process();

}  // namespace wendrill
