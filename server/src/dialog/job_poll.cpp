/*
 * Brings two sources of news about one job together in JobSlot: whole records read by poll_job,
 * and progress frames that the stream thread lays over them. FollowSignal sets the poll thread's
 * pace and wakes it early. The frame counter shows whether a frame overtook a record still on its
 * way, which is why poll_job notes it before each request and hands it to apply with the answer.
 */
#include "dialog/job_poll.h"

#include <algorithm>

#include "dialog/api_replies.h"

namespace wendrill {

PollStep read_poll_result(const ApiCallResult& result, unsigned& failures) {
  PollStep step;
  if (!result) {
    ++failures;
    // The sixth failure in a row sets the flag; with the stream down that is at least 1.5 s of
    // waiting, six times 250 ms.
    step.app_closed = failures > kFailuresBeforeClosed;
    return step;
  }
  if (result->success()) {
    failures = 0;
    // A body that does not read as a job leaves the step empty, so the record already held stays
    // in place.
    if (auto job = job_from_body(result->body)) step.job = std::move(*job);
  } else if (result->status == 404) {
    step.removed = true;
  }
  return step;
}

void apply_poll_step(PolledJob& polled, PollStep step) {
  if (step.job) polled.job = std::move(step.job);
  polled.removed = polled.removed || step.removed;
  polled.app_closed = polled.app_closed || step.app_closed;
}

// Both must be of the same job; the callers compare the ids first. Optional fields are copied as
// they are, so a frame without a total size also clears the one held.
void lay_progress_over(wendrill_core::DownloadJob& job, const JobProgress& frame) {
  job.status = frame.status;
  job.downloaded_bytes = frame.downloaded_bytes;
  job.total_bytes = frame.total_bytes;
  job.speed_bps = frame.speed_bps;
  job.eta_secs = frame.eta_secs;
  job.chunks = frame.chunks;
  job.error = frame.error;
  job.filename = frame.filename;
  job.save_path = frame.save_path;
  job.speed_limit_bps = frame.speed_limit_bps;
  job.link_expired = frame.link_expired;
  // A stream's segments are its chunks: the count done follows them between reads.
  if (job.kind == wendrill_core::JobKind::Hls) {
    // A chunk's end is inclusive: start 0 and end 999 make 1000 bytes, and the segment counts as
    // done once written reaches 1000.
    job.segments_done = static_cast<std::uint32_t>(std::count_if(
        job.chunks.begin(), job.chunks.end(), [](const auto& c) { return c.written >= c.end - c.start + 1; }));
  }
}

bool poll_reads_record(bool asked, bool stream_up, bool frames_came, bool has_links) {
  return asked || !stream_up || !frames_came || has_links;
}

// Byte counts and speed are left out because they change in normal progress and the frame carries
// them itself. For the total only its appearing or vanishing counts, not a new number.
bool frame_needs_record(const wendrill_core::DownloadJob& held, const JobProgress& frame) {
  return held.status != frame.status || held.link_expired != frame.link_expired || held.error != frame.error ||
         held.filename != frame.filename || held.save_path != frame.save_path ||
         held.total_bytes.has_value() != frame.total_bytes.has_value();
}

PolledJob JobSlot::copy() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void JobSlot::apply(PollStep step, std::uint64_t frames_before) {
  std::lock_guard lock(mutex_);
  // With frames_before at 7 and frames_ now at 8, a frame came in during the request, and the
  // record may be older than it. The id test keeps another job's frame off this record.
  if (step.job && last_frame_ && frames_ > frames_before && last_frame_->id == step.job->id) {
    lay_progress_over(*step.job, *last_frame_);
  }
  apply_poll_step(value_, std::move(step));
}

bool JobSlot::apply_frame(const JobProgress& frame) {
  std::lock_guard lock(mutex_);
  // Counted and kept even when there is no record to lay it on, so that apply can lay it over the
  // first record to arrive.
  ++frames_;
  last_frame_ = frame;
  if (!value_.job || value_.job->id != frame.id) return true;
  // Compared before the frame is laid over the job; afterwards the compared fields would be equal
  // and the answer always false.
  const bool needs_record = frame_needs_record(*value_.job, frame);
  lay_progress_over(*value_.job, frame);
  return needs_record;
}

std::uint64_t JobSlot::frames_seen() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

void JobSlot::store_job(wendrill_core::DownloadJob job) {
  std::lock_guard lock(mutex_);
  value_.job = std::move(job);
}

std::optional<wendrill_core::Uuid> JobIdSlot::get() const {
  std::lock_guard lock(mutex_);
  return id_;
}

void JobIdSlot::set(wendrill_core::Uuid id) {
  std::lock_guard lock(mutex_);
  id_ = id;
}

std::string job_url(const std::string& api_base, const wendrill_core::Uuid& id) {
  return api_base + "/api/downloads/" + id.to_string();
}

void FollowSignal::set_stream_up(bool up) {
  {
    std::lock_guard lock(mutex_);
    up_ = up;
  }
  changed_.notify_all();
}

bool FollowSignal::stream_up() const {
  std::lock_guard lock(mutex_);
  return up_;
}

void FollowSignal::read_record_now() {
  {
    std::lock_guard lock(mutex_);
    read_now_ = true;
  }
  changed_.notify_all();
}

// The state at the start picks the timeout, and only a change from up to down ends the wait early.
// A stream that comes up wakes the thread through read_record_now instead. The request flag is
// tested before sleeping and cleared under the same lock, so one made before the wait is not lost,
// and several become one read.
bool FollowSignal::wait(std::chrono::milliseconds up_every, std::chrono::milliseconds down_every) {
  std::unique_lock lock(mutex_);
  const bool was_up = up_;
  changed_.wait_for(lock, was_up ? up_every : down_every, [&] { return read_now_ || (was_up && !up_); });
  const bool asked = read_now_;
  read_now_ = false;
  return asked;
}

void poll_job(std::string api_base, ApiClient client, std::shared_ptr<JobIdSlot> id_slot,
              std::shared_ptr<JobSlot> job_slot, std::shared_ptr<FollowSignal> signal, std::function<void()> repaint) {
  unsigned failures = 0;
  std::uint64_t frames_at_wait = job_slot->frames_seen();
  while (true) {
    const bool asked = signal->wait(kCheckEvery, kPollEvery);
    // Compared with the count after the previous wait, so frames that came during the last request
    // count too.
    const std::uint64_t frames_now = job_slot->frames_seen();
    const bool frames_came = frames_now != frames_at_wait;
    frames_at_wait = frames_now;
    const auto id = id_slot->get();
    if (!id) continue;
    const PolledJob held = job_slot->copy();
    const bool has_links = held.job && !held.job->links.empty();
    if (!poll_reads_record(asked, signal->stream_up(), frames_came, has_links)) continue;
    // Taken afresh right before the request, since frames may have come in after frames_now was
    // read.
    const std::uint64_t frames_before = job_slot->frames_seen();
    PollStep step = read_poll_result(client.get(job_url(api_base, *id)), failures);
    // A step that learned nothing, such as an early failure or a status 500, does not touch the
    // slot.
    if (step.job || step.removed || step.app_closed) job_slot->apply(std::move(step), frames_before);
    if (repaint) repaint();
  }
}

}  // namespace wendrill
