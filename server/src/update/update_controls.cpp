/*
 * Runs checks and installs on detached threads and collects their messages for the window. Each
 * start makes a fresh channel, keeps the receiver as the mark of a run in flight and moves the
 * sender into the thread's closure. As the threads are not joined, the closure owns copies of all
 * it needs and never refers back to the controller.
 */
#include "update/update_controls.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "update/release_check.h"
#include "update/update_install.h"

namespace wendrill {
namespace {

template <class F>
void start_thread(F body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace

UpdateController::UpdateController()
    : UpdateController([](UpdateSender s) { check_for_update(std::move(s)); },
                       [](UpdateSender s, ReleaseInfo r) { install_update(std::move(s), std::move(r)); }) {}

UpdateController::UpdateController(CheckBody check, InstallBody install)
    : check_(std::move(check)), install_(std::move(install)) {}

bool UpdateController::start_check() {
  if (receiver_) return false;
  UpdateChannel channel = make_update_channel();
  receiver_.emplace(std::move(channel.receiver));
  start_thread([body = check_, sender = std::move(channel.sender)]() mutable { body(std::move(sender)); });
  return true;
}

void UpdateController::start_install(ReleaseInfo release) {
  UpdateChannel channel = make_update_channel();
  // Dropping the old receiver closes its channel. An earlier thread keeps running, but its sends
  // now return false and cannot mix with the new run's messages.
  receiver_.reset();
  receiver_.emplace(std::move(channel.receiver));
  start_thread([body = install_, sender = std::move(channel.sender), release = std::move(release)]() mutable {
    body(std::move(sender), std::move(release));
  });
}

std::vector<UpdateMessage> UpdateController::take_messages() {
  return receiver_ ? receiver_->take_all() : std::vector<UpdateMessage>{};
}

}  // namespace wendrill
