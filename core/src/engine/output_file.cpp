#include "engine/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/write_all.h"

namespace wendrill_core {

namespace fs = std::filesystem;

namespace {

CoreError errno_error(int err) { return CoreError::io(std::error_code(err, std::generic_category())); }

CoreError path_error(const char* what, const fs::path& path, int err) {
  return CoreError::io(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

FileFacts facts_of(const struct stat& st) {
  return FileFacts{FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                   static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_nlink)};
}

std::string name_of(const fs::path& path) { return path.filename().string(); }

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

}  // namespace

CoreResult<FolderHandle> FolderHandle::open(const fs::path& folder, bool no_follow) {
  const fs::path at = folder.empty() ? fs::path(".") : folder;
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  const int fd = ::open(at.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    if (no_follow && err == ELOOP) return fail(symlink_refused(at));
    if (err == ENOTDIR) return fail(CoreError::io(at.string() + " is not a folder; it is left as it is"));
    return fail(path_error("cannot open", at, err));
  }
  return FolderHandle(fd, at);
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

CoreResult<std::optional<int>> create_own_file(const FolderHandle& folder, const std::string& name) {
  const int fd = ::openat(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) return std::optional<int>(fd);
  const int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return fail(symlink_refused(folder.path() / name));
    }
    return std::optional<int>();
  }
  return fail(path_error("could not create", folder.path() / name, err));
}

CoreResult<int> create_work_file(const FolderHandle& folder, const std::string& name) {
  for (int tries = 0; tries < 3; ++tries) {
    auto made = create_own_file(folder, name);
    if (made && *made) return **made;
    // A link or a file left there: only its name goes, whatever it leads to stays.
    if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(path_error("could not create", folder.path() / name, errno));
    }
  }
  return fail(CoreError::io("could not create " + (folder.path() / name).string() + ": it keeps being taken"));
}

CoreResult<OutputFile::Opened> OutputFile::open(const fs::path& path, std::optional<FileIdentity> known,
                                                bool accept_unrecorded) {
  auto folder = FolderHandle::open(folder_of(path));
  if (!folder) return fail(std::move(folder).error());
  const std::string name = name_of(path);
  // A look first, without write access: a file that is not the job's is never opened to write.
  // O_NONBLOCK: a fifo put at the path must not hold the job.
  const int look = ::openat(folder->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (look < 0) {
    const int err = errno;
    if (err == ELOOP) return fail(symlink_refused(path));
    if (err != ENOENT) {
      if (err == EACCES || err == EPERM || err == ENXIO || err == EISDIR) return Opened{Found::NotOurs, nullptr};
      return fail(path_error("cannot open", path, err));
    }
    auto made = create_own_file(*folder, name);
    if (!made) return fail(std::move(made).error());
    if (!*made) return Opened{Found::NotOurs, nullptr};
    return Opened{Found::Made, std::shared_ptr<OutputFile>(new OutputFile(**made))};
  }
  struct stat st {};
  const bool regular = ::fstat(look, &st) == 0 && S_ISREG(st.st_mode);
  ::close(look);
  const FileFacts seen = facts_of(st);
  const bool own = regular && seen.links == 1 && (known ? seen.identity == *known : accept_unrecorded);
  if (!own) return Opened{Found::NotOurs, nullptr};
  const int fd = ::openat(folder->fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return fail(symlink_refused(path));
    return fail(path_error("cannot open", path, errno));
  }
  // Swapped between the look and the open: not the file looked at.
  struct stat again {};
  if (::fstat(fd, &again) != 0 || !S_ISREG(again.st_mode) || facts_of(again).identity != seen.identity) {
    ::close(fd);
    return Opened{Found::NotOurs, nullptr};
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return Opened{Found::Own, std::shared_ptr<OutputFile>(new OutputFile(fd))};
}

CoreError symlink_refused(const fs::path& path) {
  return CoreError::io(path.string() + " is a symbolic link; the download does not write through it");
}

CoreError not_own_file(const fs::path& path) {
  return CoreError::io(path.string() + " is not a file this download made; it is left as it is");
}

CoreResult<void> write_all_to(int fd, const char* data, std::size_t size, const fs::path& path) {
  if (const int err = write_all(fd, std::string_view(data, size)); err != 0) {
    return fail(path_error("cannot write", path, err));
  }
  return {};
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

CoreResult<void> OutputFile::write_at(std::uint64_t offset, std::span<const char> data) const {
  const char* p = data.data();
  std::size_t left = data.size();
  std::lock_guard lock(write_mu_);
  while (left > 0) {
    ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (n == 0) return fail(errno_error(EIO));
    p += n;
    left -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

CoreResult<void> OutputFile::set_length(std::uint64_t length) const {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail(errno_error(errno));
  return {};
}

CoreResult<std::uint64_t> OutputFile::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errno_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

CoreResult<FileIdentity> OutputFile::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errno_error(errno));
  return facts_of(st).identity;
}

std::optional<FileFacts> file_facts(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return facts_of(st);
}

CoreResult<void> create_folders(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::error_code ec2;
    if (fs::is_directory(dir, ec2)) return {};
    return fail(CoreError::io(ec));
  }
  return {};
}

std::optional<std::uint64_t> file_size_if_exists(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace wendrill_core
