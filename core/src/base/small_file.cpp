#include "base/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/write_all.h"

namespace wendrill_core {
namespace {

CoreError write_error(const std::filesystem::path& path, int err) {
  return CoreError::io("cannot write " + path.string() + ": " + std::strerror(err));
}

}  // namespace

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::optional<std::size_t> limit) {
  // Non-blocking: a pipe put at the path must not hold the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
    ok = !limit || text.size() <= *limit;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

CoreResult<void> replace_small_file(const std::filesystem::path& path, std::string_view text) {
  std::string aside = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(aside.data(), O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  if (fd < 0) return fail(write_error(path, err));
  err = write_all(fd, text);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(aside.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(aside.c_str());
    return fail(write_error(path, err));
  }
  return {};
}

}  // namespace wendrill_core
