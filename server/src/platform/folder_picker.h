#pragma once
// The desktop's folder picker, run as a separate program (zenity or kdialog)
// so that no toolkit is loaded into this process.
#include <optional>
#include <string>
#include <vector>

namespace wendrill {

// The picker's argv (the program first) from the folders in `path_list`;
// none when no picker is installed.
std::optional<std::vector<std::string>> folder_picker_command(const std::string& path_list);

// Runs the argv and waits for the user; the chosen folder (made valid UTF-8,
// without the line end), or none when cancelled, failed or empty.
std::optional<std::string> run_folder_picker(const std::vector<std::string>& argv);

// The two together, with this process's PATH.
std::optional<std::string> pick_folder();

}  // namespace wendrill
