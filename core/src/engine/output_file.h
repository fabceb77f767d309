#pragma once
// The output file of one download: one descriptor shared by every transfer, each
// writing its blocks at their own offsets with pwrite. One write at a time: the file
// system serialises writes to a file anyway, and its waiters spin on the CPU where
// waiters for this lock sleep.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/core_error.h"

namespace wendrill_core {

// Which file a path or a descriptor names: its device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity and size of the regular file at `path`; none when there is none (a link
// there is not followed: it is no file of ours).
struct FileFacts {
  FileIdentity identity;
  std::uint64_t size = 0;
};
std::optional<FileFacts> file_facts(const std::filesystem::path& path);

class OutputFile {
 public:
  // Opens `path` for reading and writing, creating it and never truncating it (close-on-exec).
  // A symbolic link at the path, or anything but a regular file, is refused with an Io
  // error naming the path, and left as it is with whatever it leads to.
  static CoreResult<std::shared_ptr<OutputFile>> open(const std::filesystem::path& path);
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

// Creates `dir` and every missing parent; an existing folder is fine.
CoreResult<void> create_folders(const std::filesystem::path& dir);
// The size of the file at `path`, none when it does not exist or is not a regular file
// (a link there is not followed).
std::optional<std::uint64_t> file_size_if_exists(const std::filesystem::path& path);

}  // namespace wendrill_core
