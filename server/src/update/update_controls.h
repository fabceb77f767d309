#pragma once
// The main window's side of the self-update: at most one check or install in
// flight, each on its own thread, reporting over a fresh channel. UI thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/update_channel.h"
#include "update/update_status.h"

namespace wendrill {

class UpdateController {
 public:
  using CheckBody = std::function<void(UpdateSender)>;
  using InstallBody = std::function<void(UpdateSender, ReleaseInfo)>;

  // The real check_for_update and install_update.
  UpdateController();
  // Other thread bodies (tests).
  UpdateController(CheckBody check, InstallBody install);

  // Starts a check unless a check or install still reports; true when started.
  bool start_check();
  // Starts an install in place of whatever reported before (that receiver is dropped).
  void start_install(ReleaseInfo release);
  // Every waiting message, in order; empty without a receiver.
  std::vector<UpdateMessage> take_messages();
  // The last message of a run has arrived.
  void drop_receiver() { receiver_.reset(); }
  bool in_flight() const { return receiver_.has_value(); }

 private:
  CheckBody check_;
  InstallBody install_;
  std::optional<UpdateReceiver> receiver_;
};

}  // namespace wendrill
