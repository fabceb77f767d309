#include "main/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace wendrill {
namespace {

std::string system_reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// At most a short line: anything longer is not an address this program wrote.
std::string read_address(int fd) {
  char buf[256];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return {};
  std::string text(buf, static_cast<std::size_t>(n));
  // The first line: while a shorter address replaces a longer one, the old one's tail follows it.
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::filesystem::path lock_file(const std::filesystem::path& data_dir) {
  return data_dir.empty() ? std::filesystem::path(kInstanceLockFile) : data_dir / kInstanceLockFile;
}

// The new line goes over the old one before the rest is cut, so a reader never finds the
// file empty while an address is being replaced.
bool write_line(int fd, std::string_view address) {
  const std::string line = std::string(address) + "\n";
  const ssize_t n = ::pwrite(fd, line.data(), line.size(), 0);
  return n == static_cast<ssize_t>(line.size()) && ::ftruncate(fd, static_cast<off_t>(line.size())) == 0;
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool InstanceLock::still_in(const std::filesystem::path& data_dir) const {
  struct stat held {
  }, there{};
  if (fd_ < 0 || ::fstat(fd_, &held) != 0 || ::stat(lock_file(data_dir).c_str(), &there) != 0) return false;
  return held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

bool InstanceLock::write_address(std::string_view address) const {
  if (!writable_) return true;
  return fd_ >= 0 && write_line(fd_, address);
}

wendrill_core::Result<std::variant<InstanceLock, HeldElsewhere>, std::string> take_instance_lock(
    const std::filesystem::path& data_dir, std::string_view address) {
  const std::filesystem::path file = lock_file(data_dir);
  bool writable = true;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // A folder that cannot be written (a read-only store) still takes the lock of a file
    // that exists: flock needs no write access.
    writable = false;
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return wendrill_core::fail(system_reason("cannot open " + file.string()));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      HeldElsewhere held{read_address(fd)};
      ::close(fd);
      return std::variant<InstanceLock, HeldElsewhere>(std::move(held));
    }
    auto reason = system_reason("cannot lock " + file.string());
    ::close(fd);
    return wendrill_core::fail(std::move(reason));
  }
  if (writable) (void)write_line(fd, address);
  return std::variant<InstanceLock, HeldElsewhere>(InstanceLock(fd, writable));
}

std::string instance_address(const std::filesystem::path& data_dir) {
  const int fd = ::open(lock_file(data_dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string address = read_address(fd);
  ::close(fd);
  return address;
}

void KeptInstanceLock::renew() {
  std::lock_guard guard(mutex_);
  if (lock_ && lock_->still_in(data_dir_)) return;
  auto log = wendrill_core::logger("wendrill");
  auto taken = take_instance_lock(data_dir_, address_);
  if (!taken) {
    log->warn(wendrill_core::with_fields("cannot take the data folder lock", "error", taken.error()));
  } else if (auto* lock = std::get_if<InstanceLock>(&*taken)) {
    lock_ = std::move(*lock);
    log->info(wendrill_core::with_fields("data folder lock made again", "path", lock_file(data_dir_).string()));
  } else {
    // Started while the file was gone: that process runs on this folder too.
    log->warn(wendrill_core::with_fields("another Wendrill holds the data folder lock", "addr",
                                         std::get<HeldElsewhere>(*taken).address));
  }
}

void KeptInstanceLock::record_address(std::string address) {
  std::lock_guard guard(mutex_);
  address_ = std::move(address);
  if (lock_ && !lock_->write_address(address_)) {
    wendrill_core::logger("wendrill")
        ->warn(wendrill_core::with_fields("cannot write the API address into the data folder lock", "path",
                                          lock_file(data_dir_).string()));
  }
}

}  // namespace wendrill
