/*
 * Stamps each status text with the steady clock that housekeeping's expiry check uses.
 */
#include "ui/main_app.h"

namespace wendrill::ui {

void set_status_message(MainApp& state, std::string text) {
  state.shell.status = StatusMessage{std::move(text), std::chrono::steady_clock::now()};
}

}  // namespace wendrill::ui
