/*
 * Carries update messages from a worker thread to the window through a queue that both ends share.
 * The mutex in ChannelState guards the queue and the receiver_gone flag together, so a message is
 * either queued before the receiver closes or refused afterwards.
 */
#include "update/update_channel.h"

#include <deque>
#include <mutex>

namespace wendrill {
namespace update_detail {
struct ChannelState {
  std::mutex mutex;
  std::deque<UpdateMessage> queue;
  bool receiver_gone = false;
};
}  // namespace update_detail

bool UpdateSender::send(UpdateMessage message) const {
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_gone) return false;
  state_->queue.push_back(std::move(message));
  return true;
}

UpdateReceiver& UpdateReceiver::operator=(UpdateReceiver&& other) noexcept {
  if (this != &other) {
    // The old channel is closed before its pointer is replaced; otherwise its sender would go on
    // queueing messages that nobody reads.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

UpdateReceiver::~UpdateReceiver() { close(); }

void UpdateReceiver::close() {
  // A receiver that was moved from holds no state, so its destructor has nothing to close.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->queue.clear();
}

std::vector<UpdateMessage> UpdateReceiver::take_all() {
  std::vector<UpdateMessage> out;
  if (!state_) return out;
  std::lock_guard lock(state_->mutex);
  out.reserve(state_->queue.size());
  for (auto& m : state_->queue) out.push_back(std::move(m));
  state_->queue.clear();
  return out;
}

UpdateChannel make_update_channel() {
  auto state = std::make_shared<update_detail::ChannelState>();
  return UpdateChannel{UpdateSender(state), UpdateReceiver(state)};
}

}  // namespace wendrill
