/*
 * Opens and deletes folders through descriptors, one path part at a time, so a folder swapped for
 * a link cannot lead a call elsewhere. Opening walks down by step and closes each parent after
 * trying its child. Deleting is a mutual recursion: remove_tree_at opens a subfolder, and
 * empty_folder_at removes each entry in it through remove_tree_at, so a descriptor stays open for
 * each level of depth.
 */
#include "base/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace wendrill_core {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_link_at(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

FolderOpen failed(int err, fs::path at, bool link) { return FolderOpen{-1, err, std::move(at), link}; }

// One step down from `dir_fd`; `dir_fd` stays open.
FolderOpen step(int dir_fd, const fs::path& at, const std::string& name, bool create) {
  // With create set, the first round meets ENOENT and makes the folder, the second opens it.
  // EEXIST means someone else made it meanwhile, and the reopen still refuses a link.
  for (int tries = 0; tries < 2; ++tries) {
    const int fd = ::openat(dir_fd, name.c_str(), kFolderFlags);
    if (fd >= 0) return FolderOpen{fd, 0, at, false};
    const int err = errno;
    // A link and a plain file can give the same errno, so a second look tells them apart.
    if (err == ELOOP || err == ENOTDIR) return failed(err, at, is_link_at(dir_fd, name.c_str()));
    if (err != ENOENT || !create) return failed(err, at, false);
    if (::mkdirat(dir_fd, name.c_str(), 0755) != 0 && errno != EEXIST) return failed(errno, at, false);
  }
  return failed(ENOENT, at, false);
}

}  // namespace

FolderOpen open_folder_no_links(const fs::path& folder, bool create) {
  const fs::path path = folder.empty() ? fs::path(".") : folder;
  int fd = ::open(path.is_absolute() ? "/" : ".", kFolderFlags);
  if (fd < 0) return failed(errno, path.is_absolute() ? fs::path("/") : fs::path("."), false);
  fs::path at = path.is_absolute() ? fs::path("/") : fs::path();
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    at /= part;
    FolderOpen next = step(fd, at, name, create);
    ::close(fd);
    if (next.fd < 0) return next;
    fd = next.fd;
  }
  return FolderOpen{fd, 0, path, false};
}

FolderOpen open_subfolder_no_links(int dir_fd, const fs::path& dir, const std::string& name, bool create) {
  return step(dir_fd, dir / name, name, create);
}

int empty_folder_at(int dir_fd, std::string_view keep) {
  // closedir closes the descriptor it was given, so it gets a copy. The copy shares its read
  // position with dir_fd, hence the rewind.
  const int copy = ::dup(dir_fd);
  if (copy < 0) return errno;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const int err = errno;
    ::close(copy);
    return err;
  }
  ::rewinddir(d);
  // Names are gathered before any removal, since deleting during readdir can upset the listing.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != ".." && n != keep) names.push_back(n);
  }
  ::closedir(d);
  int first = 0;
  for (const auto& n : names) {
    const int err = remove_tree_at(dir_fd, n);
    // Later entries are still removed after a failure; the first errno is kept.
    if (first == 0) first = err;
  }
  return first;
}

int remove_tree_at(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return 0;
  if (errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  const int sub = ::openat(dir_fd, name.c_str(), kFolderFlags);
  if (sub < 0) return errno;
  const int emptied = empty_folder_at(sub);
  ::close(sub);
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return emptied != 0 ? emptied : errno;
  return emptied;
}

}  // namespace wendrill_core
