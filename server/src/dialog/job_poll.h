#pragma once
// Following one job through the local API: the slots the follower threads share
// with the window, what one poll answer and one progress frame mean for them,
// and the poll thread.
//
// The job is followed on the API's progress stream (dialog/job_stream.h): each
// frame of the job lays its progress over the last whole record. The record
// itself comes from GET "/api/downloads/{id}": every 250 ms while the stream is
// down; while it is up at once when a frame tells of a step the frame does not
// carry (another status, an error, a name), and once a second only while no
// frame came in that second (a quiet job: a removal that changes no status sends
// no frame) or the job runs over several links (their speeds are not in a frame).
//
// Threads: the poll thread is the only writer of a slot's flags and, until a
// submit succeeds, its only reader of the id; the stream thread lays frames
// over the job; the UI thread copies the job slot once per frame and writes the
// id and the job once after a submit. Each lock is held for one copy or one
// store, never across a request, and never two at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread_annotations.h"
#include "dialog/api_client.h"
#include "records/download_job.h"
#include "app_records/job_progress.h"

namespace wendrill {

inline constexpr std::chrono::milliseconds kPollEvery{250};
// While the stream is up: how often the whole record is read anyway.
inline constexpr std::chrono::milliseconds kCheckEvery{1000};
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
PollStep read_poll_result(const ApiCallResult& result, unsigned& failures);
void apply_poll_step(PolledJob& polled, PollStep step);

// A frame's fields written over the record they belong to.
void lay_progress_over(wendrill_core::DownloadJob& job, const JobProgress& frame);
// Whether the frame tells of a change that also moves fields it does not carry
// (the run's clock with a new status, the finishing badges with an error...): the
// whole record is to be read again.
bool frame_needs_record(const wendrill_core::DownloadJob& held, const JobProgress& frame);

// Whether the poll thread reads the whole record after one wait: always while
// the stream is down or when a read was asked for; while it is up and frames
// came during the wait, only for a job with links.
bool poll_reads_record(bool asked, bool stream_up, bool frames_came, bool has_links);

class JobSlot {
 public:
  PolledJob copy() const;
  // A poll's answer. `frames_before` is frames_seen() taken before its request
  // was sent: a frame that came in meanwhile is newer than the record, and is
  // laid over it again.
  void apply(PollStep step, std::uint64_t frames_before);
  void apply(PollStep step) { apply(std::move(step), frames_seen()); }
  // A frame of the followed job; true when the whole record should be read now
  // (a step the frame does not carry, or no record yet).
  bool apply_frame(const JobProgress& frame);
  std::uint64_t frames_seen() const;
  void store_job(wendrill_core::DownloadJob job);

 private:
  mutable std::mutex mutex_;
  PolledJob value_ GUARDED_BY(mutex_);
  std::optional<JobProgress> last_frame_ GUARDED_BY(mutex_);
  std::uint64_t frames_ GUARDED_BY(mutex_) = 0;
};

// What the stream thread tells the poll thread: whether the stream is up, and
// that the record should be read now.
class FollowSignal {
 public:
  void set_stream_up(bool up);
  bool stream_up() const;
  void read_record_now();
  // Waits `up_every` while the stream is up, `down_every` while it is down, or
  // until a read is asked for or the stream goes down; true when a read was asked for.
  bool wait(std::chrono::milliseconds up_every, std::chrono::milliseconds down_every);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool up_ GUARDED_BY(mutex_) = false;
  bool read_now_ GUARDED_BY(mutex_) = false;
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

// Poll thread body, never returning: the job named in `id_slot` is read every
// 250 ms (plus the request's own time) while the stream is down, as `signal`
// says while it is up; each answer is applied to `job_slot`, then `repaint`
// asks for a frame. Without an id it only waits.
[[noreturn]] void poll_job(std::string api_base, ApiClient client, std::shared_ptr<JobIdSlot> id_slot,
                           std::shared_ptr<JobSlot> job_slot, std::shared_ptr<FollowSignal> signal,
                           std::function<void()> repaint);

}  // namespace wendrill
