#pragma once
// Opening a file or folder with the desktop's default program: xdg-open,
// else "gio open", found on PATH and started without a shell.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wendrill {

// The first executable file named `name` in the ':'-separated folder list.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path_list);

// The launcher's argv for `target` (the program first), from the folders in
// `path_list`; none when neither launcher is there.
std::optional<std::vector<std::string>> open_command(const std::string& target, const std::string& path_list);

// Starts the launcher and does not wait for it; false when none could start.
bool open_with_default_program(const std::string& target);

}  // namespace wendrill
