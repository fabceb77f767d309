#pragma once
// Fetching one byte range of a file into its place in the shared output file, with the
// stall timer, throttling, pause and cancel, and retries.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/core_error.h"
#include "engine/output_file.h"
#include "http/client.h"
#include "limiter/rate_limiter.h"
#include "records/download_job.h"
#include "runtime/watch.h"

namespace wendrill_core {

// Bytes written per range of one job, shared by its transfers (each adds to its own
// slot) and the job task's monitor, which folds them into the record. Replaces a queue
// of per-piece messages: no allocation and no wake-up per piece.
class ProgressBoard {
 public:
  explicit ProgressBoard(std::size_t ranges) : written_(ranges) {}
  std::size_t size() const { return written_.size(); }
  void set(std::size_t slot, std::uint64_t value) { written_[slot].store(value, std::memory_order_relaxed); }
  void add(std::size_t slot, std::uint64_t n) { written_[slot].fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t get(std::size_t slot) const { return written_[slot].load(std::memory_order_relaxed); }

 private:
  std::vector<std::atomic<std::uint64_t>> written_;
};

// Shared by the ranges of one job. A server that answers a ranged request with the
// whole body ignores ranges: the transfer that got that answer becomes the job's only
// one, rewriting the file from byte 0, and every other range ends as covered.
class WholeBodyTakeover {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  explicit WholeBodyTakeover(std::uint64_t total) : total_(total) {}
  std::uint64_t total() const { return total_; }
  // True for the first caller only; `slot` is its slot on the progress board.
  bool claim(std::size_t slot) {
    std::size_t none = kNone;
    return slot_.compare_exchange_strong(none, slot);
  }
  // The slot of the transfer that took over; kNone while none has.
  std::size_t slot() const { return slot_.load(); }
  bool taken() const { return slot() != kNone; }

 private:
  const std::uint64_t total_;
  std::atomic<std::size_t> slot_{kNone};
};

struct ChunkContext {
  std::string url;
  std::vector<HeaderPair> headers;
  std::chrono::milliseconds stall_timeout{20000};
  std::optional<HttpClient> client;
  std::shared_ptr<OutputFile> file;
  RateLimiter job_limiter = new_rate_limiter(std::nullopt);
  WatchReceiver<bool> pause = watch_channel(false).second;
  WatchReceiver<bool> cancel = watch_channel(false).second;
  std::shared_ptr<ProgressBoard> progress;
  std::size_t progress_slot = 0;  // this range's slot on the board
  RateLimiter engine_limiter = new_rate_limiter(std::nullopt);
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t written = 0;
  std::uint32_t index = 0;
  // The byte counter of the network link that carries this range (bonded downloads only;
  // an aliasing pointer into the link's record serves).
  std::shared_ptr<std::atomic<std::uint64_t>> link_bytes;
  std::uint32_t max_retries = 8;
  // An attempt that wrote bytes starts the retry count again (plain ranges; a bonded
  // piece goes back to the queue instead, for another link).
  bool progress_renews_retries = false;
  // No Range header on a fresh attempt, and a body that ends early ends the range
  // when the size is unknown.
  bool open_ended = false;
  // The server takes ranges: an open-ended retry asks only for the missing bytes.
  bool supports_range = false;
  // Set for the ranges of a job with several (not for bonded pieces).
  std::shared_ptr<WholeBodyTakeover> whole_body;
};

inline constexpr std::chrono::milliseconds kPausePoll{120};
inline constexpr std::chrono::milliseconds kRetryStep{400};

// Runs attempts until the range is complete (or covered by a whole-body takeover), the
// job is cancelled, the link is refused, or the retries are spent (the last attempt's
// error). With `progress_renews_retries`, only attempts that write nothing use up the
// retries.
boost::asio::awaitable<CoreResult<void>> download_chunk(ChunkContext& ctx);

// Waits while the pause flag is set, looking at least every 120 ms; Cancelled when the
// cancel flag is or becomes set.
boost::asio::awaitable<CoreResult<void>> wait_while_paused(WatchReceiver<bool>& pause, WatchReceiver<bool>& cancel);

}  // namespace wendrill_core
