#pragma once
// Opening a folder along its path without following any symbolic link on the way, so that
// a folder swapped for a link (at any part of the path) is never entered. A download's
// folders are resolved to their real path once, when the job is made; every later open
// goes through here.
//
// Thread contract: plain blocking file calls, safe on any thread.
#include <filesystem>
#include <string>
#include <string_view>

namespace wendrill_core {

struct FolderOpen {
  int fd = -1;               // close-on-exec; -1 on failure
  int err = 0;               // errno of the failure
  std::filesystem::path at;  // the part of the path where it failed
  bool link = false;         // that part is a symbolic link
};

// Opens `folder` (relative names start at the working folder) part by part with
// O_NOFOLLOW | O_DIRECTORY; `create` makes the missing parts (0755).
FolderOpen open_folder_no_links(const std::filesystem::path& folder, bool create);

// Opens the folder `name` inside `dir_fd` the same way; `create` makes it when missing.
FolderOpen open_subfolder_no_links(int dir_fd, const std::filesystem::path& dir, const std::string& name, bool create);

// Deletes the entry `name` in `dir_fd` and, for a folder, everything in it, never leaving
// the folder through a link (a link is removed as a name). 0 or the first errno.
int remove_tree_at(int dir_fd, const std::string& name);
// Deletes everything inside the folder `dir_fd` but the entry `keep`, the folder staying.
int empty_folder_at(int dir_fd, std::string_view keep = {});

}  // namespace wendrill_core
