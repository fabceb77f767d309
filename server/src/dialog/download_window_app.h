#pragma once
// The download window's one state record and the plain functions over it:
// creation, the per-frame rules (title, level, closing by itself) and the
// hand-over of a submit's result. Owned and changed by the UI thread only;
// the poll thread, the submit and link-refresh workers meet it through the
// shared slots, each held for one copy or one store, and the size probe's
// task through its ProbeRun (window/size_probe.h).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "dialog/api_client.h"
#include "dialog/close_rules.h"
#include "dialog/dialog_mode.h"
#include "dialog/job_poll.h"
#include "dialog/link_refresh.h"
#include "dialog/new_download_request.h"
#include "dialog/one_shot.h"
#include "window/folder_pick.h"
#include "window/size_probe.h"

namespace wendrill {

enum class Stage : std::uint8_t { Editing, Submitting, Following };

inline constexpr const char* kDefaultApiAddress = "127.0.0.1:4173";

struct DownloadWindowApp {
  unsigned icon = 0;  // texture "wendrill-icon", 96 x 96
  Stage stage = Stage::Following;
  std::shared_ptr<OneShot<SubmitOutcome>> submit_result;  // while Submitting
  NewDownloadFields form;
  std::optional<ui::FormError> form_error;  // the field it is about takes the keyboard once
  bool submitting = false;
  std::string api_base;
  ApiClient client;
  std::string refresh_link_text;
  std::unique_ptr<SizeProbeRuntime> probes = std::make_unique<SizeProbeRuntime>();
  SizeProbeTracker size_probe;                     // after `probes`, so its probe stops before their runtime ends
  std::unique_ptr<ui::FolderPickRun> folder_pick;  // "Browse" while its picker is open
  WindowClock::time_point opened_at{};
  std::optional<WindowClock::time_point> close_at;
  std::shared_ptr<JobSlot> job_slot = std::make_shared<JobSlot>();
  std::shared_ptr<JobIdSlot> job_id_slot = std::make_shared<JobIdSlot>();
  std::shared_ptr<TextSlot> refresh_result = std::make_shared<TextSlot>();
  bool close_when_done = false;
  std::optional<std::string> launch_failure;  // why "Open file" or "Open folder" did nothing
  bool title_set = false;
  bool attention_requested = false;
  bool level_restored = false;
};

// "http://" and WENDRILL_BIND when it is set and valid UTF-8, else the
// default address; taken without checking (a bad one fails every request).
std::string api_base_from_env();

// The address and port of the program's API that `api_base` names, which the
// window's own requests out (the size probe) must not reach; none when the base
// names no IP address and port.
std::shared_ptr<wendrill_core::OwnApiAddress> own_api_address(std::string_view api_base);

// The record in its start state for the mode. `download_dir` is the folder
// read from the settings (New mode), empty when that read failed.
DownloadWindowApp new_download_window_app(const DialogMode& mode, std::string api_base, ApiClient client,
                                          std::string download_dir, WindowClock::time_point now);

// The settings' download folder for the New form, "" when the read fails.
std::string read_download_dir(const ApiClient& client, const std::string& api_base);

// What the window must do after a frame's housekeeping.
struct FrameRequests {
  bool focus_and_attention = false;  // first frame only
  bool restore_level = false;        // once, after 3 s on top
  std::optional<std::string> title;  // "{filename} - Wendrill", from the first job seen
  bool close = false;
};

// The frame's rules over the copy of the job slot, at `now`.
FrameRequests download_window_update(DownloadWindowApp& app, const PolledJob& polled, WindowClock::time_point now);

// Start of a frame of the form: a finished submit either puts its job into
// the slots and turns the window to Following, or shows its error.
void take_submit_result(DownloadWindowApp& app);

// "Start download": refuses an empty link, else starts the worker thread.
void start_submit(DownloadWindowApp& app);

// Commands to the followed job, each on a short thread of its own; nothing
// without an id. The answer or error is dropped.
void post_api_command(const DownloadWindowApp& app, const std::string& action);
void post_command(std::string url, ApiClient client);

// "Continue" of the expired-link panel: a worker posts the field's link.
void submit_refresh_link(const DownloadWindowApp& app, const wendrill_core::Uuid& id);

}  // namespace wendrill
