#pragma once
// The files a download writes, under one rule: a file is written into only when it is the
// one the job made, created by the job (O_CREAT | O_EXCL | O_NOFOLLOW) or found with the
// identity the job recorded when it made it and a link count of 1. Anything else at the
// path (a link, a hard link to another file, another inode, a file behind a swapped
// folder) is never opened for writing and is left as it is. Files are opened by name
// relative to their folder's descriptor, so the look and the open meet the same folder.
//
// The output file of one download: one descriptor shared by every transfer, each writing
// its blocks at their own offsets with pwrite. One write at a time: the file system
// serialises writes to a file anyway, and its waiters spin on the CPU where waiters for
// this lock sleep.
//
// Thread contract: plain blocking file calls (callers run them on the blocking pool);
// write_at is the one exception, taken on the workers (ARCHITECTURE.md).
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
// A regular file that no other name shares.
inline bool single_link(const std::optional<FileFacts>& facts) { return facts && facts->links == 1; }

// A folder held open by its descriptor (close-on-exec); names are opened relative to it.
class FolderHandle {
 public:
  // Follows links on the way (a download folder may be one); `no_follow` refuses a link as
  // the folder itself. Io naming the path when it is no folder.
  static CoreResult<FolderHandle> open(const std::filesystem::path& folder, bool no_follow = false);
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
  // it when nothing is there, opens the file there when it is regular, has one link and is
  // `known` (when the job recorded none, a file the job holds bytes of: `accept_unrecorded`).
  // A symbolic link at the path is refused with an Io error naming it.
  static CoreResult<Opened> open(const std::filesystem::path& path, std::optional<FileIdentity> known,
                                 bool accept_unrecorded);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `data` at `offset`; Io on failure.
  CoreResult<void> write_at(std::uint64_t offset, std::span<const char> data) const;
  CoreResult<void> set_length(std::uint64_t length) const;
  CoreResult<std::uint64_t> length() const;
  // The file the descriptor writes, wherever its path now leads.
  CoreResult<FileIdentity> identity() const;

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  mutable std::mutex write_mu_;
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
