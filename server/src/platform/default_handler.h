#pragma once
// Opening a file, folder or web link with the desktop's default handler.
#include <optional>
#include <string>
#include <vector>

namespace wendrill {

// The opener's argv for `target` (the program first): xdg-open, else
// "gio open", from the folders in `path_list`; none when neither is there.
std::optional<std::vector<std::string>> open_command(const std::string& target, const std::string& path_list);

// Starts the opener on `target` with this process's PATH, without waiting;
// false when none could be started. The target reaches it as one argument.
bool open_with_default_handler(const std::string& target);

// What a window says when no opener could be started.
inline constexpr const char* kNoFileManager = "No file manager is installed to open the folder.";
inline constexpr const char* kNoFileOpener = "No program is installed to open the file.";

}  // namespace wendrill
