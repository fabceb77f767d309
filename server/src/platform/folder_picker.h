#pragma once
// The desktop's folder picker: the desktop portal when one answers, else zenity,
// else kdialog, run as a separate program so that no toolkit is loaded into this
// process. Blocking: callers run it off the UI thread.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace wendrill {

struct FolderChoice {
  enum class Outcome {
    Chosen,      // `folder` holds the path (valid UTF-8)
    Cancelled,   // the user closed the picker; the field stays as it was
    Unavailable  // no portal and no picker program could be started
  };
  Outcome outcome = Outcome::Unavailable;
  std::string folder;
};

struct FolderPickerSetup {
  // The session bus the portal is looked for on; none: the user's own.
  std::optional<std::string> bus_address;
  bool use_portal = true;
  // Where zenity and kdialog are looked for (':'-separated absolute folders).
  std::string path_list;
};

// The user's session bus and this process's PATH.
FolderPickerSetup folder_picker_setup();

// The picker programs' argv lists (the program first) in the order they are
// tried, from the folders in `path_list`.
std::vector<std::vector<std::string>> folder_picker_commands(const std::string& path_list);

// Runs one argv and waits for the user (or `stop`, which ends the program):
// Chosen with its output line, Cancelled when it exits 1 or answers nothing,
// none when it cannot start or fails otherwise (the next picker is tried).
std::optional<FolderChoice> run_folder_picker(const std::vector<std::string>& argv, std::stop_token stop);

// Asks the portal, then each program in turn; waits until the user answers.
// A stop request closes whichever picker is open and gives Cancelled.
FolderChoice pick_folder(const FolderPickerSetup& setup, std::stop_token stop);

}  // namespace wendrill
