#pragma once
// The files a download writes, under one rule: a file is written into only when it is the
// one the job made, created by the job (O_CREAT | O_EXCL | O_NOFOLLOW) or found with the
// identity the job recorded when it made it and a link count of 1. Anything else at the
// path (a link, a hard link to another file, another inode, a file behind a swapped
// folder) is never opened for writing and is left as it is. Folders are opened along their
// path without following any link (base/folder_walk.h), and files by name relative to
// their folder's descriptor, so the look and the open meet the same folder.
//
// A disk that comes back under another device number (another port, a remount, btrfs
// numbering its subvolumes) keeps the file's bytes but not its identity: the job's file
// also carries the job's id in the extended attribute "user.wendrill.job", set when the
// job made it, and a regular file with one link that carries it is the job's.
//
// The output file of one download: one descriptor shared by every transfer, each writing
// its blocks at their own offsets with pwrite. One write at a time: the file system
// serialises writes to a file anyway, and its waiters spin on the CPU where waiters for
// this lock sleep.
//
// Thread contract: plain blocking file calls (callers run them on the blocking pool);
// write_at is the one exception, taken on the workers (ARCHITECTURE.md).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/core_error.h"
#include "records/file_validators.h"

namespace wendrill_core {

// The identity, size and link count of the regular file at `path`; none when there is
// none (a link there is not followed: it is no file of ours).
struct FileFacts {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
};
std::optional<FileFacts> file_facts(const std::filesystem::path& path);
// The same for the entry `name` in the folder `dir_fd`.
std::optional<FileFacts> file_facts_at(int dir_fd, const std::string& name);
// A regular file that no other name shares.
inline bool single_link(const std::optional<FileFacts>& facts) { return facts && facts->links == 1; }

// A folder held open by its descriptor (close-on-exec); names are opened relative to it.
class FolderHandle {
 public:
  enum class Missing : std::uint8_t { Fail, Create };
  // Opens `folder` without following a link at any part of its path: a link there fails
  // naming that part (symlink_refused), and Io names the path when it is no folder.
  // `Create` makes the missing parts.
  static CoreResult<FolderHandle> open(const std::filesystem::path& folder, Missing missing = Missing::Fail);
  // Takes `fd`, an open folder at `path`.
  static FolderHandle adopt(int fd, std::filesystem::path path) { return FolderHandle(fd, std::move(path)); }
  // The folder `name` inside this one, the same way.
  CoreResult<FolderHandle> open_sub(const std::string& name, Missing missing = Missing::Fail) const;
  FolderHandle(FolderHandle&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  FolderHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// A new file `name` in `folder`, made by the caller now, open for writing. None when
// anything is at that name already (it is left as it is); a link there fails naming it.
CoreResult<std::optional<int>> create_own_file(const FolderHandle& folder, const std::string& name);
// Creates `name` in `folder` afresh: an entry of that name (the job's own leftover from a
// killed run inside a folder only the job writes in) is unlinked first, never written.
CoreResult<int> create_work_file(const FolderHandle& folder, const std::string& name);

// The extended attribute that names the job which made a file, and its value for `job`.
inline constexpr const char* kJobAttribute = "user.wendrill.job";
// Sets it on `fd`; a file system without user attributes keeps none (the identity serves).
void tag_job_file(int fd, const std::string& job);
// Whether the file `fd` carries `job`'s tag.
bool has_job_tag(int fd, const std::string& job);

// What the job knows of the file it made at its path.
struct KnownFile {
  std::optional<FileIdentity> identity;  // as recorded when the job last opened it
  std::string job;                       // the job's id, as its tag holds it; empty: none
  // When the job recorded no identity but holds bytes: a regular file with one link is its.
  bool accept_unrecorded = false;
};

class OutputFile {
 public:
  // What is at the job's path.
  enum class Found : std::uint8_t {
    Made,     // nothing was there: the file was created now
    Own,      // the job's own file, opened
    NotOurs,  // something the job did not make; left as it is, nothing opened
  };
  struct Opened {
    Found found = Found::NotOurs;
    std::shared_ptr<OutputFile> file;  // none for NotOurs
  };
  // Opens the job's file at `path` for reading and writing, never truncating it: creates
  // it (tagged with the job) when nothing is there, opens the file there when it is
  // regular, has one link and is the known file: the recorded identity, or the job's tag
  // on a file whose numbers changed (when the job recorded none, `accept_unrecorded`). The
  // folder is created when missing. A symbolic link at the path or on the way to it is
  // refused with an Io error naming it.
  static CoreResult<Opened> open(const std::filesystem::path& path, const KnownFile& known);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `data` at `offset`; Io on failure. After hold(), the path is checked
  // first (settle), and a file that is no longer the job's is not written.
  CoreResult<void> write_at(std::uint64_t offset, std::span<const char> data) const;
  // Sets the length. Growing a file where the file system cannot (EPERM, EOPNOTSUPP: some
  // FUSE and network folders) is left to the writes.
  CoreResult<void> set_length(std::uint64_t length) const;
  CoreResult<std::uint64_t> length() const;
  // The file the descriptor writes, wherever its path now leads.
  CoreResult<FileIdentity> identity() const;

  // The transfers held still (a pause): the next write checks the path first.
  void hold() const { held_.store(true); }
  // What the path shows of the file, checked along the path without following links.
  enum class AtPath : std::uint8_t {
    Own,     // the path names the file, which no other name shares
    Copied,  // the path named it with a second name (a backup's hard link): the file was
             // copied into a new one of the job's, put at the path, and written from now on
    Lost,    // the path names something else, or nothing: the file is not written again
  };
  // Checks the path and settles it as AtPath says; Io when a step fails.
  CoreResult<AtPath> settle() const;
  // Once settle (or a write after hold) found the file lost.
  bool lost() const { return lost_.load(); }
  // False once set_length left a growth to the writes.
  bool grown() const { return grown_.load(); }

 private:
  OutputFile(int fd, std::filesystem::path path, std::string job)
      : fd_(fd), path_(std::move(path)), job_(std::move(job)) {}
  CoreResult<AtPath> settle_locked() const;
  mutable int fd_ = -1;
  std::filesystem::path path_;
  std::string job_;
  mutable std::mutex write_mu_;
  mutable std::atomic<bool> held_{false};
  mutable std::atomic<bool> lost_{false};
  mutable std::atomic<bool> grown_{true};
};

// The error for a symbolic link found where the download writes: names the path.
CoreError symlink_refused(const std::filesystem::path& path);
// The error for a file the download did not make found where it writes: names the path.
CoreError not_own_file(const std::filesystem::path& path);

// Writes all of `data` to `fd`; Io naming `path` on failure.
CoreResult<void> write_all_to(int fd, const char* data, std::size_t size, const std::filesystem::path& path);

// Creates `dir` and every missing parent; an existing folder is fine.
CoreResult<void> create_folders(const std::filesystem::path& dir);
// The size of the file at `path`, none when it does not exist or is not a regular file
// (a link there is not followed).
std::optional<std::uint64_t> file_size_if_exists(const std::filesystem::path& path);

}  // namespace wendrill_core
