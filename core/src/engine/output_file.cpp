#include "engine/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace wendrill_core {

namespace {
CoreError errno_error(int err) { return CoreError::io(std::error_code(err, std::generic_category())); }
}  // namespace

CoreResult<std::shared_ptr<OutputFile>> OutputFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK: a fifo put at the path must not hold the job; the check below refuses it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return fail(symlink_refused(path));
    return fail(errno_error(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(CoreError::io(path.string() + " is not a regular file; it is left as it is"));
  }
  // Back to blocking writes for the file itself.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::shared_ptr<OutputFile>(new OutputFile(fd));
}

CoreError symlink_refused(const std::filesystem::path& path) {
  return CoreError::io(path.string() + " is a symbolic link; the download does not write through it");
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
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileFacts> file_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileFacts{FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                   static_cast<std::uint64_t>(st.st_size)};
}

CoreResult<void> create_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::error_code ec2;
    if (std::filesystem::is_directory(dir, ec2)) return {};
    return fail(CoreError::io(ec));
  }
  return {};
}

std::optional<std::uint64_t> file_size_if_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace wendrill_core
