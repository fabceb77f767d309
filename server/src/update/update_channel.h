#pragma once
// The unbounded channel from an update thread to the main window. The window
// holds the receiver; a message sent after it let go is dropped.
#include <memory>
#include <vector>

#include "update/update_status.h"

namespace wendrill {

namespace update_detail {
struct ChannelState;
}

class UpdateSender {
 public:
  explicit UpdateSender(std::shared_ptr<update_detail::ChannelState> state) : state_(std::move(state)) {}
  // Never blocks; false when the receiver is gone and the message was dropped.
  bool send(UpdateMessage message) const;

 private:
  std::shared_ptr<update_detail::ChannelState> state_;
};

class UpdateReceiver {
 public:
  explicit UpdateReceiver(std::shared_ptr<update_detail::ChannelState> state) : state_(std::move(state)) {}
  UpdateReceiver(UpdateReceiver&&) noexcept = default;
  UpdateReceiver& operator=(UpdateReceiver&& other) noexcept;
  UpdateReceiver(const UpdateReceiver&) = delete;
  UpdateReceiver& operator=(const UpdateReceiver&) = delete;
  ~UpdateReceiver();

  // Every message waiting, in the order sent; never blocks.
  std::vector<UpdateMessage> take_all();

 private:
  void close();
  std::shared_ptr<update_detail::ChannelState> state_;
};

struct UpdateChannel {
  UpdateSender sender;
  UpdateReceiver receiver;
};
UpdateChannel make_update_channel();

}  // namespace wendrill
