/*
 * Reads small files whole and replaces them by writing a new file in the same folder and renaming
 * it over the old one. The rename is one step, so a reader opening the name gets the old text or
 * the new, and a failure before it leaves the old file as it was. Both writers keep the order
 * write, close, rename and differ in how they pick the temporary name.
 */
#include "base/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/write_all.h"

namespace wendrill_core {
namespace {

CoreError small_file_write_error(const std::filesystem::path& path, int err) {
  return CoreError::io("cannot write " + path.string() + ": " + std::strerror(err));
}

}  // namespace

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::optional<std::size_t> limit) {
  return read_small_file_at(AT_FDCWD, path.string(), limit);
}

std::optional<std::string> read_small_file_at(int dir_fd, const std::string& name, std::optional<std::size_t> limit) {
  // Non-blocking: a pipe put at the path must not hold the reader.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  // The check is on the open descriptor, so it holds for the very file that is read.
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
    // Checked after each read: with a limit of 10000, a first 8192 bytes pass and a total of 10001
    // fails, so a long file stops early.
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
  if (fd < 0) return fail(small_file_write_error(path, err));
  err = write_all(fd, text);
  // close can report a late write failure; the first error is the one kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(aside.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(aside.c_str());
    return fail(small_file_write_error(path, err));
  }
  return {};
}

CoreResult<void> replace_small_file_at(int dir_fd, const std::filesystem::path& dir, const std::string& name,
                                       std::string_view text) {
  const std::filesystem::path shown = dir / name;
  std::mt19937_64 rng{std::random_device{}()};
  int fd = -1;
  std::string aside;
  for (int tries = 0; fd < 0 && tries < 8; ++tries) {
    // Sixteen hex digits and the closing zero.
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    aside = name + "." + suffix;
    fd = ::openat(dir_fd, aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A taken name gets another random suffix, up to eight tries in all; other errors end at once.
    if (fd < 0 && errno != EEXIST) return fail(small_file_write_error(shown, errno));
  }
  if (fd < 0) return fail(small_file_write_error(shown, EEXIST));
  int err = write_all(fd, text);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::renameat(dir_fd, aside.c_str(), dir_fd, name.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(dir_fd, aside.c_str(), 0);
    return fail(small_file_write_error(shown, err));
  }
  return {};
}

}  // namespace wendrill_core
