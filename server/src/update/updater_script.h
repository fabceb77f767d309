#pragma once
// The script that replaces the program's executable after the program has
// ended and starts it again. Its text is fixed; the values reach it only as
// arguments, so no path can change what it runs.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wendrill {

inline constexpr const char* kUpdaterScriptName = "wendrill-update.sh";

// sh script; arguments: the new executable, the executable to replace, the id
// of the process to wait for. It waits up to 120 s for that process to end
// (then gives up and changes nothing), copies the new file beside the target
// and renames it over the target (up to 30 tries a second apart), deletes the
// new file, itself and its folder when empty, and starts the target without
// arguments (also when the replacement gave up, so the program comes back).
std::string_view updater_script_text();

// Runs "/bin/sh script new_exe target pid" without waiting for it.
wendrill_core::Result<void, std::string> start_updater(const std::filesystem::path& script,
                                                       const std::filesystem::path& new_exe,
                                                       const std::filesystem::path& target, pid_t pid);

}  // namespace wendrill
