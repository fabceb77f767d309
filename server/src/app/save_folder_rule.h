#pragma once
// The local API's rule for the folder a new download is saved into, for the window
// forms: they refuse the folders the API refuses, with its message, before anything is
// sent or created. A relative folder would be taken from the program's working folder.
#include <optional>
#include <string>

namespace wendrill {

// None for an absent or blank folder (the default folder is used) and for an absolute
// one; else the message the API answers ("save_dir must be an absolute folder").
std::optional<std::string> save_folder_refusal(const std::optional<std::string>& folder);

}  // namespace wendrill
