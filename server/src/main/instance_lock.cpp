#include "main/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wendrill {
namespace {

std::string system_reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// At most a short line: anything longer is not an address this program wrote.
std::string read_address(int fd) {
  char buf[256];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return {};
  std::string text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

wendrill_core::Result<std::variant<InstanceLock, HeldElsewhere>, std::string> take_instance_lock(
    const std::filesystem::path& data_dir, std::string_view address) {
  const std::filesystem::path file =
      data_dir.empty() ? std::filesystem::path(kInstanceLockFile) : data_dir / kInstanceLockFile;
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
  if (writable && ::ftruncate(fd, 0) == 0) {
    const std::string line = std::string(address) + "\n";
    (void)!::pwrite(fd, line.data(), line.size(), 0);
  }
  return std::variant<InstanceLock, HeldElsewhere>(InstanceLock(fd));
}

}  // namespace wendrill
