#pragma once
// Following one job through the local API: the slots the poll thread shares
// with the window, what one poll answer means for them, and the poll thread.
//
// Threads: the poll thread is the only writer of a slot's flags and, until a
// submit succeeds, its only reader of the id; the UI thread copies the job
// slot once per frame and writes the id and the job once after a submit.
// Each lock is held for one copy or one store, never across a request, and
// never two at once.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread_annotations.h"
#include "dialog/api_client.h"
#include "records/download_job.h"

namespace wendrill {

inline constexpr std::chrono::milliseconds kPollEvery{250};
// More failed polls in a row than this mean the main process is gone.
inline constexpr unsigned kFailuresBeforeClosed = 5;

struct PolledJob {
  std::optional<wendrill_core::DownloadJob> job;  // the last good copy
  bool removed = false;                           // the local API answered 404
  bool app_closed = false;                        // no answer, too often in a row
  // Neither flag is cleared once set.
};

// What one poll learned.
struct PollStep {
  std::optional<wendrill_core::DownloadJob> job;
  bool removed = false;
  bool app_closed = false;
};

// Reads one poll's result. `failures` counts the polls in a row that got no
// answer: a 2xx answer resets it (whether or not its body reads as a job), a
// 404 or any other status leaves it as it is.
PollStep read_poll_result(const ApiResult& result, unsigned& failures);
void apply_poll_step(PolledJob& polled, PollStep step);

class JobSlot {
 public:
  PolledJob copy() const;
  void apply(PollStep step);
  void store_job(wendrill_core::DownloadJob job);

 private:
  mutable std::mutex mutex_;
  PolledJob value_ GUARDED_BY(mutex_);
};

class JobIdSlot {
 public:
  explicit JobIdSlot(std::optional<wendrill_core::Uuid> id = std::nullopt) : id_(id) {}
  std::optional<wendrill_core::Uuid> get() const;
  void set(wendrill_core::Uuid id);

 private:
  mutable std::mutex mutex_;
  std::optional<wendrill_core::Uuid> id_ GUARDED_BY(mutex_);
};

// The job's address under the API base ("http://127.0.0.1:4173").
std::string job_url(const std::string& api_base, const wendrill_core::Uuid& id);

// Poll thread body, never returning: every 250 ms (plus the request's own
// time) the job named in `id_slot` is read; each answer is applied to
// `job_slot`, then `repaint` asks for a frame. Without an id it only waits.
[[noreturn]] void poll_job(std::string api_base, ApiClient client, std::shared_ptr<JobIdSlot> id_slot,
                           std::shared_ptr<JobSlot> job_slot, std::function<void()> repaint);

}  // namespace wendrill
