/*
 * Opens, sizes and writes a download's file while refusing a symbolic link at its path and leaving
 * files it does not recognise alone. OutputFile::open looks at the path, then returns a new file,
 * the job's own file or a NotOurs result. Later calls on the open file take write_mu_, because
 * settling can replace fd_ with a copy. A set held_ makes the next write settle first, and once
 * lost_ is set, writes fail from then on. Names are resolved against a FolderHandle, which owns
 * the folder's descriptor.
 */
#include "engine/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include "base/folder_walk.h"
#include "base/write_all.h"

namespace wendrill_core {

namespace fs = std::filesystem;

namespace {

CoreError errno_error(int err) { return CoreError::io(std::error_code(err, std::generic_category())); }

CoreError path_error(const char* what, const fs::path& path, int err) {
  return CoreError::io(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

// Device and inode number together identify a file, whatever name it is reached by.
FileFacts facts_of(const struct stat& st) {
  return FileFacts{FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                   static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_nlink)};
}

std::string name_of(const fs::path& path) { return path.filename().string(); }

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// The growth some FUSE and network file systems refuse.
bool cannot_grow(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP; }

// Test seam: WENDRILL_TEST_NO_GROW set makes growing a file fail as such a folder does.
bool growth_refused_for_test() {
  const char* v = std::getenv("WENDRILL_TEST_NO_GROW");
  return v != nullptr && *v != '\0';
}

// A name for a new file beside `name` that nothing else uses yet, made by the caller now.
std::string aside_name(const std::string& name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return "." + name + "." + suffix + ".copy";
}

// Copies every byte of `from` into `to` from offset 0.
int copy_bytes(int from, int to) {
  std::vector<char> buf(1 << 16);
  off_t at = 0;
  for (;;) {
    // pread takes its own offset, so the source descriptor's position neither matters nor moves.
    // write_all gets no offset, so `to` has to be freshly opened.
    const ssize_t n = ::pread(from, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const int err = write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n))); err != 0) return err;
    at += n;
  }
}

CoreResult<FolderHandle> folder_result(FolderOpen opened, const fs::path& folder) {
  if (opened.fd >= 0) return FolderHandle::adopt(opened.fd, folder);
  if (opened.link) return fail(symlink_refused(opened.at));
  if (opened.err == ENOTDIR) return fail(CoreError::io(opened.at.string() + " is not a folder; it is left as it is"));
  return fail(path_error("cannot open", opened.at, opened.err));
}

}  // namespace

// Best effort: where the file system takes no extended attributes the file stays untagged, and
// open has to recognise it by other means.
void tag_job_file(int fd, const std::string& job) {
  if (job.empty()) return;
  (void)::fsetxattr(fd, kJobAttribute, job.data(), job.size(), 0);
}

bool has_job_tag(int fd, const std::string& job) {
  if (job.empty()) return false;
  char value[64];
  const ssize_t n = ::fgetxattr(fd, kJobAttribute, value, sizeof value);
  // A missing attribute gives -1 and one longer than the buffer fails too, so neither matches.
  // Comparing the length first keeps the view inside value even for a job name over 64 bytes.
  return n == static_cast<ssize_t>(job.size()) && std::string_view(value, job.size()) == job;
}

CoreResult<FolderHandle> FolderHandle::open(const fs::path& folder, Missing missing) {
  const fs::path at = folder.empty() ? fs::path(".") : folder;
  return folder_result(open_folder_no_links(at, missing == Missing::Create), at);
}

CoreResult<FolderHandle> FolderHandle::open_sub(const std::string& name, Missing missing) const {
  return folder_result(open_subfolder_no_links(fd_, path_, name, missing == Missing::Create), path_ / name);
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    // Leaves one owner of the descriptor; without this both destructors would close it.
    other.fd_ = -1;
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Three outcomes: a descriptor, owned by the caller, for a file this call made, which O_EXCL
// ensures; an empty optional when something else has the name; an error for a symbolic link there
// or any other failure.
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
  // Another process can take the name again between the unlink and the next create, hence a few
  // tries. A symbolic link comes back from create_own_file as an error and is unlinked like a
  // taken name; a folder cannot be unlinked this way and ends the call with an error.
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

CoreResult<OutputFile::Opened> OutputFile::open(const fs::path& path, const KnownFile& known) {
  auto folder = FolderHandle::open(folder_of(path), FolderHandle::Missing::Create);
  if (!folder) return fail(std::move(folder).error());
  const std::string name = name_of(path);
  // A look first, without write access: a file that is not the job's is never opened to write.
  // O_NONBLOCK: a fifo put at the path must not hold the job.
  const int look = ::openat(folder->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (look < 0) {
    const int err = errno;
    if (err == ELOOP) return fail(symlink_refused(path));
    if (err != ENOENT) {
      // Something is there that this process cannot open, which makes it someone else's file and
      // not an error of the job.
      if (err == EACCES || err == EPERM || err == ENXIO || err == EISDIR) return Opened{Found::NotOurs, nullptr};
      return fail(path_error("cannot open", path, err));
    }
    auto made = create_own_file(*folder, name);
    if (!made) return fail(std::move(made).error());
    if (!*made) return Opened{Found::NotOurs, nullptr};
    tag_job_file(**made, known.job);
    return Opened{Found::Made, std::shared_ptr<OutputFile>(new OutputFile(**made, path, known.job))};
  }
  struct stat st {};
  // A folder opens read-only without error, so the type check is what turns it away, along with
  // fifos and devices.
  const bool regular = ::fstat(look, &st) == 0 && S_ISREG(st.st_mode);
  const FileFacts seen = facts_of(st);
  // The same file with other numbers (a disk back under another device, a remount) still
  // carries the job's tag; nothing else can.
  const bool tagged = has_job_tag(look, known.job);
  ::close(look);
  // Three ways to be the job's file: the recorded identity matches, the tag matches, or nothing
  // was recorded, the caller accepts that and the file has just one name.
  const bool recognised = (known.identity && seen.identity == *known.identity) || tagged ||
                          (!known.identity && known.accept_unrecorded && seen.links == 1);
  if (!regular || !recognised) return Opened{Found::NotOurs, nullptr};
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
  // A file known by its identity alone gains the tag here, so it can still be recognised if its
  // device number changes later.
  tag_job_file(fd, known.job);
  // From here the shared pointer owns fd, and the returns below close it through the destructor.
  auto file = std::shared_ptr<OutputFile>(new OutputFile(fd, path, known.job));
  if (facts_of(again).links > 1) {
    // The job's own file with a second name (a backup's snapshot): it goes on in a copy.
    auto settled = file->settle();
    if (!settled) return fail(std::move(settled).error());
    if (*settled == AtPath::Lost) return Opened{Found::NotOurs, nullptr};
  }
  return Opened{Found::Own, std::move(file)};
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
  // Held for the whole write, since settling may close fd_ and put another descriptor in its
  // place.
  std::lock_guard lock(write_mu_);
  if (lost_.load()) return fail(not_own_file(path_));
  if (held_.load()) {
    auto settled = settle_locked();
    if (!settled) return fail(std::move(settled).error());
    if (*settled == AtPath::Lost) return fail(not_own_file(path_));
  }
  while (left > 0) {
    // The explicit offset lets pieces land in any order. A short write goes round again: 100 bytes
    // at 1000 with 60 taken leaves 40 for 1060.
    ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    // Without progress the loop would never end, so a zero return counts as an I/O error.
    if (n == 0) return fail(errno_error(EIO));
    p += n;
    left -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

CoreResult<void> OutputFile::set_length(std::uint64_t length) const {
  std::lock_guard lock(write_mu_);
  struct stat st {};
  // A failed fstat counts as not growing, so a refused ftruncate is then reported instead of
  // excused.
  const bool grows = ::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < length;
  const int err = grows && growth_refused_for_test()                  ? EOPNOTSUPP
                  : ::ftruncate(fd_, static_cast<off_t>(length)) != 0 ? errno
                                                                      : 0;
  if (err == 0) return {};
  // The writes grow it as they land.
  if (grows && cannot_grow(err)) {
    // A refused growth is no failure, but it is noted, since length() then lags behind what was
    // asked for.
    grown_.store(false);
    return {};
  }
  return fail(errno_error(err));
}

CoreResult<OutputFile::AtPath> OutputFile::settle() const {
  std::lock_guard lock(write_mu_);
  if (lost_.load()) return AtPath::Lost;
  return settle_locked();
}

// The caller must hold write_mu_. Own means the path still names this open file and the file has
// no other name. Copied means fd_ now refers to a fresh copy, so an identity read earlier no
// longer fits. Lost means the path no longer names this file, and lost_ keeps that answer for
// good.
CoreResult<OutputFile::AtPath> OutputFile::settle_locked() const {
  auto folder = FolderHandle::open(folder_of(path_));
  if (!folder) {
    lost_.store(true);
    return fail(std::move(folder).error());
  }
  const std::string name = name_of(path_);
  struct stat mine {};
  struct stat there {};
  if (::fstat(fd_, &mine) != 0) return fail(path_error("cannot read", path_, errno));
  // The descriptor stays valid after a rename or delete, so it has to be compared with what the
  // path names now.
  const bool same = ::fstatat(folder->fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode) &&
                    facts_of(there).identity == facts_of(mine).identity;
  if (!same) {
    lost_.store(true);
    return AtPath::Lost;
  }
  if (there.st_nlink == 1) {
    held_.store(false);
    return AtPath::Own;
  }
  // A second name (a backup's snapshot) keeps the bytes it has: the job goes on in a copy
  // of its own, exchanged into place.
  const std::string aside = aside_name(name);
  const int copy = ::openat(folder->fd(), aside.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (copy < 0) return fail(path_error("could not create", folder->path() / aside, errno));
  int err = copy_bytes(fd_, copy);
  tag_job_file(copy, job_);
  // The exchange swaps both names in one step, so the path is never without a file, and the old
  // file stays reachable under aside for the check below. Tagging comes first so that the copy
  // does not appear at the path before its tag is set.
  if (err == 0 && ::renameat2(folder->fd(), aside.c_str(), folder->fd(), name.c_str(), RENAME_EXCHANGE) != 0) {
    err = errno;
  }
  // The path has not been exchanged here, so removing the copy undoes everything.
  if (err != 0) {
    ::close(copy);
    ::unlinkat(folder->fd(), aside.c_str(), 0);
    return fail(path_error("cannot write", path_, err));
  }
  // What the exchange took from the path must be the file looked at; else it goes back.
  struct stat out {};
  // Another file may have been put at the path after the comparison above; the exchange would then
  // have moved it to aside, and swapping back restores it.
  if (::fstatat(folder->fd(), aside.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 ||
      facts_of(out).identity != facts_of(mine).identity) {
    (void)::renameat2(folder->fd(), aside.c_str(), folder->fd(), name.c_str(), RENAME_EXCHANGE);
    ::unlinkat(folder->fd(), aside.c_str(), 0);
    ::close(copy);
    lost_.store(true);
    return AtPath::Lost;
  }
  ::unlinkat(folder->fd(), aside.c_str(), 0);
  ::close(fd_);
  fd_ = copy;
  held_.store(false);
  return AtPath::Copied;
}

CoreResult<std::uint64_t> OutputFile::length() const {
  // Size as the file system reports it: once set_length has grown the file, that is the full
  // length and not the amount downloaded.
  std::lock_guard lock(write_mu_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errno_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

CoreResult<FileIdentity> OutputFile::identity() const {
  std::lock_guard lock(write_mu_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errno_error(errno));
  return facts_of(st).identity;
}

std::optional<FileFacts> file_facts(const fs::path& path) { return file_facts_at(AT_FDCWD, path.string()); }

std::optional<FileFacts> file_facts_at(int dir_fd, const std::string& name) {
  struct stat st {};
  // Symbolic links, folders and missing names all give an empty result.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return facts_of(st);
}

CoreResult<void> create_folders(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::error_code ec2;
    // The folder may exist all the same, for instance when another process made it meanwhile. A
    // second error code keeps the first for the report.
    if (fs::is_directory(dir, ec2)) return {};
    return fail(CoreError::io(ec));
  }
  return {};
}

std::optional<std::uint64_t> file_size_if_exists(const fs::path& path) {
  struct stat st {};
  // lstat describes a link itself, so a link to a file gives no size.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace wendrill_core
