#pragma once
// One main process per data folder: an exclusive lock (flock) on "wendrill.lock" in the
// data folder, taken before the store opens and held until the process ends. The
// descriptor is close-on-exec, so no child ever holds it, and the lock of a process that
// died goes with its descriptors: a stale file never blocks. The holder writes its API
// address into the file, one line, so a second start knows where to reach it: first the
// address it was told to bind, then the one the API bound (a port of 0 becomes the one
// the system gave).
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.h"

namespace wendrill {

inline constexpr const char* kInstanceLockFile = "wendrill.lock";

// The lock, held while this lives.
class InstanceLock {
 public:
  // `writable`: the file was opened for writing (a read-only data folder locks without).
  InstanceLock(int fd, bool writable) : fd_(fd), writable_(writable) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), writable_(other.writable_) {}
  InstanceLock& operator=(InstanceLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(writable_, other.writable_);
    return *this;
  }
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

  // Whether the lock file in `data_dir` is the one this lock holds (not deleted or replaced).
  bool still_in(const std::filesystem::path& data_dir) const;
  // Puts `address` in the file in place of what it held; false when that write fails. A
  // file opened read-only is left as it is.
  bool write_address(std::string_view address) const;

 private:
  int fd_ = -1;
  bool writable_ = true;
};

// The lock of the running main process, kept while the process lives: when its file is gone
// (the data folder deleted, and made again as the store writes its database there), it is
// made and taken again, so a second start still finds this process. Any thread.
class KeptInstanceLock {
 public:
  KeptInstanceLock(std::filesystem::path data_dir, std::string address, std::optional<InstanceLock> lock)
      : data_dir_(std::move(data_dir)), address_(std::move(address)), lock_(std::move(lock)) {}
  // Takes the lock again unless the file in the data folder is the one held; logs the outcome.
  void renew();
  // The address the API bound: written into the held file now, and into any made again later.
  void record_address(std::string address);

 private:
  std::mutex mutex_;
  const std::filesystem::path data_dir_;
  std::string address_;               // GUARDED_BY mutex_
  std::optional<InstanceLock> lock_;  // GUARDED_BY mutex_
};

// Another process holds the lock; the address it wrote (empty when none yet).
struct HeldElsewhere {
  std::string address;
};

// Takes the lock in `data_dir` (which must exist) and writes `address` into the file.
// The error is the system's reason when the file cannot be opened or locked.
wendrill_core::Result<std::variant<InstanceLock, HeldElsewhere>, std::string> take_instance_lock(
    const std::filesystem::path& data_dir, std::string_view address);

// The address in the lock file of `data_dir` as it is now, whoever holds it; empty when
// the file is missing, unreadable or holds none.
std::string instance_address(const std::filesystem::path& data_dir);

}  // namespace wendrill
