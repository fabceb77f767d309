/*
 * Turns a dialog mode into the window's state record and moves that record from Editing through
 * Submitting to Following. start_submit gives a worker thread a fresh one-shot slot;
 * take_submit_result later empties that slot and either fills the id and job slots, which the
 * follower threads read, or puts the form back to Editing with an error. download_window_update
 * holds the rules that run whatever the stage is.
 */
#include "dialog/download_window_app.h"

#include <charconv>
#include <cstdlib>

#include "app/save_folder_rule.h"
#include "base/white_space.h"
#include "dialog/api_replies.h"
#include "dialog/job_stream.h"
#include "json/utf8.h"
#include "widgets/bidi_text.h"

namespace wendrill {

std::string api_base_from_env() {
  const char* bind = std::getenv("WENDRILL_BIND");
  if (bind != nullptr && wendrill_core::json::is_valid_utf8(bind)) return std::string("http://") + bind;
  return std::string("http://") + kDefaultApiAddress;
}

// An empty result can mean a failed read or a setting that is itself empty; the caller cannot tell
// the two apart.
std::string read_download_dir(const ApiClient& client, const std::string& api_base) {
  auto settings = settings_from_response(client.get(api_base + "/api/settings"));
  return settings ? settings->download_dir : std::string();
}

std::shared_ptr<wendrill_core::OwnApiAddress> own_api_address(std::string_view api_base) {
  const std::optional<StreamAddress> address = stream_address(api_base);
  if (!address) return nullptr;
  const auto ip = wendrill_core::IpAddress::parse(address->host);
  unsigned port = 0;
  const char* end = address->port.data() + address->port.size();
  const auto [stop, ec] = std::from_chars(address->port.data(), end, port);
  // from_chars stops at the first character that is no digit, so "4173x" yields 4173 with stop
  // short of end and is refused here. The range is checked while the port is still an unsigned:
  // 70000 would turn into 4464 in the 16-bit cast below.
  if (!ip || ec != std::errc{} || stop != end || port == 0 || port > 65535) return nullptr;
  auto own = std::make_shared<wendrill_core::OwnApiAddress>();
  own->set(*ip, static_cast<std::uint16_t>(port));
  return own;
}

DownloadWindowApp new_download_window_app(const DialogMode& mode, std::string api_base, ApiClient client,
                                          std::string download_dir, WindowClock::time_point now) {
  DownloadWindowApp app;
  app.api_base = std::move(api_base);
  app.client = client;
  // Reads app.api_base, not the parameter, which was moved from two lines above.
  app.probes = std::make_unique<SizeProbeRuntime>(own_api_address(app.api_base));
  app.opened_at = now;
  if (const auto* follow = std::get_if<DownloadDialog>(&mode)) {
    app.stage = Stage::Following;
    // A new slot takes the place of the default one, so this has to happen before a thread is
    // given its share. In the other branch the default slot stays empty until a submit succeeds.
    app.job_id_slot = std::make_shared<JobIdSlot>(follow->id);
  } else {
    const auto& fresh = std::get<NewDialog>(mode);
    app.stage = Stage::Editing;
    app.form.url_text = fresh.url;
    app.form.filename_text = fresh.filename.value_or("");
    app.form.save_dir_text = std::move(download_dir);
    app.form.referer = fresh.referer;
    app.form.page = fresh.page;
    app.form.kind = fresh.kind;
    app.form.agent = fresh.agent;
    app.form.link_password = fresh.link_password;
    app.form.captured_link = fresh.url;
  }
  return app;
}

FrameRequests download_window_update(DownloadWindowApp& app, const PolledJob& polled, WindowClock::time_point now) {
  FrameRequests r;
  if (!app.attention_requested) {
    app.attention_requested = true;
    r.focus_and_attention = true;
  }
  if (!app.level_restored && on_top_period_over(app.opened_at, now)) {
    app.level_restored = true;
    r.restore_level = true;
  }
  // The title is fixed by the first job seen: a later frame may change the job's filename, but the
  // title stays.
  if (polled.job && !app.title_set) {
    app.title_set = true;
    r.title = ui::isolated(polled.job->filename) + " - Wendrill";  // the desktop shapes it
  }
  // Worked out before close_due is asked, so a closing time set or dropped in this frame counts in
  // this frame.
  app.close_at = next_close_at(app.close_at, polled, app.close_when_done, now);
  r.close = close_due(app.close_at, now);
  return r;
}

void take_submit_result(DownloadWindowApp& app) {
  if (app.stage != Stage::Submitting || !app.submit_result) return;
  std::optional<SubmitOutcome> outcome = app.submit_result->take();
  if (!outcome) return;
  app.submitting = false;
  app.submit_result.reset();
  app.stage = Stage::Editing;
  // Two layers: the optional says whether the worker has answered yet, the value inside it whether
  // the submit succeeded.
  if (!*outcome) {
    app.form_error = ui::form_error(std::move(*outcome).error(), app.form.url_text, app.form.save_dir_text);
    return;
  }
  // The id is copied out before the next line moves the job away.
  app.job_id_slot->set((*outcome)->id);
  app.job_slot->store_job(std::move(**outcome));
  app.stage = Stage::Following;
}

void start_submit(DownloadWindowApp& app) {
  if (app.submitting) return;
  using ui::FormField;
  using ui::Refusal;
  const NewDownloadFields& f = app.form;
  if (wendrill_core::is_blank(f.url_text)) {
    app.form_error = ui::form_error(Refusal("Paste a file URL first.", FormField::Link), f.url_text, f.save_dir_text);
    return;
  }
  // Refused here as the API would, before "Keep default" could store the folder; what
  // the disk says is looked at on the submit thread.
  if (auto refused = save_folder_refusal(f.save_dir_text, "Save to")) {
    app.form_error = ui::form_error(Refusal(std::move(*refused), FormField::Folder), f.url_text, f.save_dir_text);
    return;
  }
  app.submitting = true;
  app.form_error.reset();
  // A new slot for each attempt, so an earlier attempt's answer cannot be taken for this one. The
  // worker holds a share of its own, and the slot lives on if the window drops its share first.
  app.submit_result = std::make_shared<OneShot<SubmitOutcome>>();
  app.stage = Stage::Submitting;
  // submit_request runs here on the UI thread, before the worker starts, and std::thread keeps its
  // own copy of each argument.
  std::thread(start_new_download, submit_request(app.form, app.api_base), app.client, app.submit_result).detach();
}

void post_command(std::string url, ApiClient client) { (void)client.post(url); }

void post_api_command(const DownloadWindowApp& app, const std::string& action) {
  const auto id = app.job_id_slot->get();
  // In New mode there is no id until the submit has succeeded, so there is no job to address.
  if (!id) return;
  std::thread(post_command, job_url(app.api_base, *id) + "/" + action, app.client).detach();
}

void submit_refresh_link(const DownloadWindowApp& app, const wendrill_core::Uuid& id) {
  std::thread(submit_new_link, refresh_request(app.api_base, id, app.refresh_link_text, app.client, app.refresh_result))
      .detach();
}

}  // namespace wendrill
