/*
 * Runs a pick callback on its own thread and parks the result in a locked slot for the owner to
 * poll.
 */
#include "window/folder_pick.h"

#include <exception>

namespace wendrill::ui {

FolderPickRun::FolderPickRun(Pick pick, std::function<void()> answered)
    : thread_([this, pick = std::move(pick), answered = std::move(answered)](std::stop_token stop) {
        FolderChoice choice;
        try {
          choice = pick(stop);
        } catch (const std::exception&) {
          choice = FolderChoice{FolderChoice::Outcome::Unavailable, {}};
        }
        {
          std::lock_guard lock(mutex_);
          answer_ = std::move(choice);
        }
        if (answered) answered();
      }) {}

FolderPickRun::~FolderPickRun() {
  // The join lasts until `pick` returns, so a pick that ignores the stop token blocks the
  // destructor.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<FolderChoice> FolderPickRun::answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

}  // namespace wendrill::ui
