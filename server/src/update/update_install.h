#pragma once
// Downloading, verifying and installing a found release.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "update/update_channel.h"
#include "update/update_signature.h"
#include "update/update_status.h"

namespace wendrill {

// Where an install works and what it replaces; the defaults are the running
// program's. Tests point them at a copy.
struct InstallPlan {
  std::filesystem::path temp_root;              // empty: the system's temporary folder
  std::optional<std::filesystem::path> target;  // none: the running program's executable
  std::optional<pid_t> pid;                     // none: this process
  std::optional<UpdateKey> key;                 // none: configured_update_key()
};

// A version usable in a file name: letters, digits, ".", "-", "_" and "+".
bool version_fits_file_name(std::string_view version);

// The thread body: sends Installing, then Restarting once the verified file
// waits in a private folder and the updater script runs, or InstallFailed.
void install_update(UpdateSender sender, ReleaseInfo release);
void install_update(UpdateSender sender, ReleaseInfo release, InstallPlan plan);

}  // namespace wendrill
