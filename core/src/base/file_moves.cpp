/*
 * Finds free names for files and moves or creates files under them without replacing anything. A
 * look with fstatat can be outdated by the time of the move, because another process may take the
 * name, so the move relies on a rename that refuses an existing target and goes on to the next
 * number when it loses. The path variants open the target folder once and hand its descriptor to
 * the _at variants, which keeps looks and renames in one folder even if its path changes
 * meanwhile.
 */
#include "base/file_moves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace wendrill_core {

FileNameParts split_file_name(std::string_view name) {
  if (name.empty() || name == "..") return {};
  size_t dot = name.rfind('.');
  // A leading dot belongs to the stem, so ".profile" becomes ".profile (1)" when numbered.
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string numbered_file_name(std::string_view stem, unsigned n, const std::optional<std::string>& extension) {
  std::string out(stem);
  out += " (";
  out += std::to_string(n);
  out += ')';
  // An empty extension still gets its dot, so "a." becomes "a (1).".
  if (extension) {
    out += '.';
    out += *extension;
  }
  return out;
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

std::error_code rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // These three codes are taken to mean that the kernel or file system lacks the flag; any other
  // failure, EEXIST included, is the answer.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return {err, std::generic_category()};
  // No RENAME_NOREPLACE here: a hard link fails on an existing target too.
  if (linkat(from_dir, from, to_dir, to, 0) != 0) return {errno, std::generic_category()};
  // The file has both names at this point. When the old one cannot be removed, the new one is
  // taken back, so the file stays where it was; errno is saved first because the second unlinkat
  // may change it.
  if (unlinkat(from_dir, from, 0) != 0) {
    int e = errno;
    unlinkat(to_dir, to, 0);
    return {e, std::generic_category()};
  }
  return {};
}

std::optional<std::filesystem::path> move_to_free_name(const std::filesystem::path& from,
                                                       const std::filesystem::path& folder, std::string_view name,
                                                       unsigned max_number) {
  // An empty folder path means the working folder; open would refuse the empty name itself.
  const int to_dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (to_dir < 0) return std::nullopt;
  auto moved = move_to_free_name_at(AT_FDCWD, from.string(), to_dir, folder, name, max_number);
  ::close(to_dir);
  return moved;
}

std::optional<std::filesystem::path> move_to_free_name_at(int from_dir, const std::string& from, int to_dir,
                                                          const std::filesystem::path& folder, std::string_view name,
                                                          unsigned max_number) {
  FileNameParts parts = split_file_name(name);
  std::string stem = parts.stem.value_or("download");
  for (unsigned n = 0; n <= max_number; ++n) {
    // An empty name has no unnumbered candidate; the first one tried is "download (1)".
    if (n == 0 && name.empty()) continue;
    const std::string target = n == 0 ? std::string(name) : numbered_file_name(stem, n, parts.extension);
    struct stat st {};
    // Any entry counts as taken, a dangling link included.
    if (::fstatat(to_dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
    const std::error_code ec = rename_no_replace_at(from_dir, from.c_str(), to_dir, target.c_str());
    // The folder path serves just to build the result; no call here opens it.
    if (!ec) return folder / target;
    // Taken meanwhile: try the next number; any other failure ends the move.
    if (ec != std::errc::file_exists) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> first_free_name(const std::filesystem::path& folder, std::string_view name,
                                                     unsigned max_number) {
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  auto free = first_free_name_at(dir, folder, name, max_number);
  ::close(dir);
  return free;
}

std::optional<std::filesystem::path> first_free_name_at(int dir_fd, const std::filesystem::path& folder,
                                                        std::string_view name, unsigned max_number) {
  // Unlike the move, an empty name gets no numbered "download" name here.
  if (name.empty()) return std::nullopt;
  FileNameParts parts = split_file_name(name);
  std::string stem = parts.stem.value_or("download");
  for (unsigned n = 0; n <= max_number; ++n) {
    const std::string candidate = n == 0 ? std::string(name) : numbered_file_name(stem, n, parts.extension);
    struct stat st {};
    // Any entry counts as taken, a dangling link included.
    if (::fstatat(dir_fd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      return folder / candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> reserve_free_file(const std::filesystem::path& wanted, unsigned max_number) {
  std::string name = wanted.filename().string();
  FileNameParts parts = split_file_name(name);
  std::string stem = parts.stem.value_or("download");
  auto folder = wanted.parent_path();
  for (unsigned n = 0; n <= max_number; ++n) {
    auto target = n == 0 ? wanted : folder / numbered_file_name(stem, n, parts.extension);
    // O_EXCL makes the look and the creation one step and fails on a dangling link too, so two
    // callers racing for one name cannot both get it.
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      return target;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace wendrill_core
