#pragma once
// Fake main-window hooks: job operations, settings and desktop that record
// what the pages and dialogs ask of the engine, the store and the desktop, and
// answer from a few fields (jobs, settings, errors to give). For tests that
// draw the window without the program.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/main_app.h"

namespace wendrill_test {

// The answer of a window call (ui/window_call.h), waited for on the test's thread; a
// refusal saying so when none came within `limit`.
template <class T>
wendrill::ui::CallResult<T> answer_of(wendrill::ui::Pending<T> pending,
                                      std::chrono::seconds limit = std::chrono::seconds(20)) {
  if (pending.wait_for(limit) != std::future_status::ready) {
    return wendrill_core::fail(wendrill::ui::Refusal("no answer in time"));
  }
  return pending.get();
}

struct RecordingHooks {
  using JobId = wendrill::ui::JobId;

  std::vector<wendrill::ui::Job> jobs;  // every job, reported whole at each look of the window
  wendrill::AppSettings settings = wendrill::default_settings();
  std::optional<wendrill::ui::Refusal> create_error;  // the add's answer
  std::optional<std::string> remove_error, store_error;
  std::vector<wendrill::ui::CapturedLink> captures;  // taken oldest first

  std::vector<wendrill_core::NewDownload> created;
  std::vector<std::pair<JobId, bool>> removed;  // every job of each batch (none of a refused one)
  std::vector<std::pair<JobId, std::optional<std::uint64_t>>> limits, auto_deletes;
  std::vector<JobId> paused, resumed, cancelled;
  std::vector<wendrill::AppSettings> stored;  // by change_settings (ready at once)
  std::vector<wendrill::AppSettings> pushed;  // of those, the ones meant for the engine too
  std::vector<std::string> opened_folders;
  bool opener_installed = true;  // what open_folder answers
  std::vector<std::pair<JobId, std::string>> refreshed;
  int refreshes = 0, shows = 0;
  // The New download form's size probes, real ones: a loopback server answers them. Its
  // end stops those still running, so the window that started them goes first.
  std::unique_ptr<wendrill::SizeProbeRuntime> probes = std::make_unique<wendrill::SizeProbeRuntime>();

  // The hooks; they refer to this object, which must outlive them.
  wendrill::ui::MainWindowHooks hooks();
};

}  // namespace wendrill_test
