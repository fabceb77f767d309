#pragma once
// Fetching one byte range of a file into its place in the shared output file, with the
// stall timer, throttling, pause and cancel, and retries.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/core_error.h"
#include "engine/output_file.h"
#include "transfer/connection_cap.h"
#include "transfer/pause_wait.h"
#include "transfer/range_book.h"
#include "transfer/served_file.h"
#include "http/client.h"
#include "limiter/rate_limiter.h"
#include "records/download_job.h"
#include "runtime/watch.h"

namespace wendrill_core {

// An answer got before the transfers start (the probe's GET), the file from its first
// byte with its body unread: the range that starts there takes it instead of asking again.
// Taken once, by whichever transfer comes first; dropping it closes its connection.
class HandedAnswer {
 public:
  explicit HandedAnswer(HttpResponse answer) : answer_(std::move(answer)) {}
  std::optional<HttpResponse> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(answer_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<HttpResponse> answer_;
};

// What every range transfer of one job shares: set up before the transfers start and
// only read after, so one copy serves all of them (bonded links each have their own, for
// their client, counter and retry rules).
struct RangeJob {
  std::string url;
  std::vector<HeaderPair> headers;
  std::chrono::milliseconds stall_timeout{20000};
  std::optional<HttpClient> client;
  std::shared_ptr<OutputFile> file;
  RateLimiter job_limiter = new_rate_limiter(std::nullopt);
  RateLimiter engine_limiter = new_rate_limiter(std::nullopt);
  WatchReceiver<bool> pause = watch_channel(false).second;
  WatchReceiver<bool> cancel = watch_channel(false).second;
  // The run's ranges and their byte counts.
  std::shared_ptr<RangeBook> book;
  // The byte counter of the network link that carries these ranges (bonded downloads
  // only; an aliasing pointer into the link's record serves).
  std::shared_ptr<std::atomic<std::uint64_t>> link_bytes;
  // The connections the server gives these ranges; none: as many as there are transfers.
  std::shared_ptr<ConnectionCap> cap;
  // The probe's answer, for the range that starts at the file's first byte.
  std::shared_ptr<HandedAnswer> first_answer;
  std::uint32_t max_retries = 8;
  // An attempt that wrote bytes starts the retry count again (plain ranges; a bonded
  // piece goes back to the book instead, for another link).
  bool progress_renews_retries = false;
  // The job's one range: a body that ends early ends it when the size is unknown.
  bool open_ended = false;
  // The file whose bytes the job holds: ranged requests carry If-Range with its
  // validators and must show its size, and an answer from another file notes the change
  // in the book instead of being written. Without a size, the job's one range is always
  // fetched whole from the first byte.
  ServedFile served;
};

// One range as the transfer that claimed it works on it.
struct RangeWork {
  explicit RangeWork(const RangeJob& job, const RangeClaim& claim)
      : slot(claim.slot),
        index(claim.range.index),
        start(claim.range.start),
        end(claim.range.end),
        written(claim.range.written),
        open_ended(job.open_ended) {}

  std::size_t slot = 0;  // its slot in the book
  std::uint32_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t written = 0;
  // As the job's, until this range takes the whole body over.
  bool open_ended = false;
};

inline constexpr std::chrono::milliseconds kRetryStep{400};

// Runs attempts until the range is complete (or covered by a whole-body takeover), the
// job is cancelled, the link is refused, the file changed on the server (never retried:
// the book says so to every transfer), or the retries are spent (the last attempt's
// error). With `progress_renews_retries`, only attempts that write nothing use up the
// retries. Each attempt holds a permit of the job's cap; a 503 or 429, or a request that
// got no answer, while another range is served uses up none and waits for a permit. The
// wait after a failed attempt is at least what a Retry-After asked.
// `range.written` and `range.end` are the range's state when it ends.
boost::asio::awaitable<CoreResult<void>> download_chunk(const RangeJob& job, RangeWork& range);

}  // namespace wendrill_core
