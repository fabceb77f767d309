#pragma once
// Where files may be written. Folders given from outside must be absolute and free of
// NUL (a NUL would cut the path short at the system call). The hidden folders of the
// user's home (~/.config, ~/.ssh, ~/.local, …) hold what runs at login and the keys that
// grant it, so no download, move or sort writes into them. The home is looked up at each
// check ($HOME when absolute, else the password database), so a test's HOME counts.
// Safe from any thread; the file system is only read, to follow symlinks.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/core_error.h"

namespace wendrill_core {

// True when `folder` lies inside `home` and one of its parts below home starts with ".".
// Both are compared as written with "." and ".." resolved, and again with the symlinks
// of their existing part followed; either form inside a hidden folder counts.
bool in_hidden_home_folder(const std::filesystem::path& folder, const std::filesystem::path& home);

// Other ("folder is inside a hidden folder of the home folder: …") when the rule refuses
// `folder`; success without a home.
CoreResult<void> check_not_hidden(const std::filesystem::path& folder,
                                  const std::optional<std::filesystem::path>& home);
// The same against the user's home.
CoreResult<void> check_not_hidden(const std::filesystem::path& folder);

// $HOME when it is absolute, else the home folder of the password database; none
// when neither names one.
std::optional<std::filesystem::path> user_home_folder();

// Other ("<what> must be an absolute folder", "<what> holds a NUL byte") for a folder
// text that is not absolute or holds a NUL.
CoreResult<void> check_folder_text(std::string_view text, std::string_view what);

}  // namespace wendrill_core
