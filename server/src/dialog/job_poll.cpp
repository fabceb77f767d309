#include "dialog/job_poll.h"

#include <thread>

#include "dialog/api_replies.h"

namespace wendrill {

PollStep read_poll_result(const ApiResult& result, unsigned& failures) {
  PollStep step;
  if (!result) {
    ++failures;
    step.app_closed = failures > kFailuresBeforeClosed;
    return step;
  }
  if (result->success()) {
    failures = 0;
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

PolledJob JobSlot::copy() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void JobSlot::apply(PollStep step) {
  std::lock_guard lock(mutex_);
  apply_poll_step(value_, std::move(step));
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

void poll_job(std::string api_base, ApiClient client, std::shared_ptr<JobIdSlot> id_slot,
              std::shared_ptr<JobSlot> job_slot, std::function<void()> repaint) {
  unsigned failures = 0;
  while (true) {
    std::this_thread::sleep_for(kPollEvery);
    const auto id = id_slot->get();
    if (!id) continue;
    PollStep step = read_poll_result(client.get(job_url(api_base, *id)), failures);
    if (step.job || step.removed || step.app_closed) job_slot->apply(std::move(step));
    if (repaint) repaint();
  }
}

}  // namespace wendrill
