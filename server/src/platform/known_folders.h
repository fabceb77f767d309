#pragma once
// The user's well-known folders, looked up the XDG way. Each lookup may fail (none).
#include <filesystem>
#include <optional>

namespace wendrill {

// $XDG_DATA_HOME when absolute, else the profile folder + ".local/share".
std::optional<std::filesystem::path> roaming_app_data_folder();
// XDG_DOWNLOAD_DIR from user-dirs.dirs, else the profile folder + "Downloads".
std::optional<std::filesystem::path> downloads_folder();
// $HOME when set and absolute, else the password database's home folder.
std::optional<std::filesystem::path> profile_folder();

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace wendrill
