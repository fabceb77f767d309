/*
 * Fills a set of window hooks with lambdas that note requests in the lists and counters of one
 * RecordingHooks and answer at once from its fields. A test sets those fields, drives the window,
 * then reads the lists. The lambdas hold `this`, so the object must also stay at its address while
 * the hooks are in use.
 */
#include "support/recording_hooks.h"

namespace wendrill_test {

wendrill::ui::MainWindowHooks RecordingHooks::hooks() {
  using wendrill::ui::Job;
  wendrill::ui::MainWindowHooks hooks;
  wendrill::ui::JobOperations& h = hooks.jobs;
  // The fake's list is the truth at every look: each look reports all of it.
  h.take_job_changes = [this] {
    ++refreshes;
    return wendrill::JobChanges{true, jobs, {}};
  };
  h.probe_link_size = probes->starter();
  h.create_job = [this](wendrill_core::NewDownload r) {
    // Noted before the error check, so a refused add still shows in created; a refused removal, by
    // contrast, leaves removed untouched.
    created.push_back(r);
    if (create_error) return wendrill::ui::answered<Job>(wendrill_core::fail(*create_error));
    // The new job is only handed back, not put in jobs, so later looks do not report it unless the
    // test adds it.
    Job j;
    j.id = wendrill_core::Uuid::new_v4();
    j.url = r.url;
    return wendrill::ui::answered<Job>(std::move(j));
  };
  h.remove_jobs = [this](std::vector<JobId> ids, bool del, std::shared_ptr<wendrill::ui::CallProgress> progress) {
    if (remove_error)
      return wendrill::ui::answered<std::size_t>(wendrill_core::fail(wendrill::ui::Refusal(*remove_error)));
    for (const JobId& id : ids) removed.emplace_back(id, del);
    progress->done = ids.size();
    return wendrill::ui::answered<std::size_t>(ids.size());
  };
  h.pause_job = [this](const JobId& id) { paused.push_back(id); };
  h.resume_job = [this](const JobId& id) { resumed.push_back(id); };
  h.cancel_job = [this](const JobId& id) { cancelled.push_back(id); };
  h.set_job_speed_limit = [this](const JobId& id, auto v) { limits.emplace_back(id, v); };
  h.set_job_auto_delete = [this](const JobId& id, auto v) { auto_deletes.emplace_back(id, v); };
  h.refresh_link = [this](const JobId& id, std::string url) {
    refreshed.emplace_back(id, url);
    return wendrill::ui::answered<std::string>(std::string("Download resumed with the new link"));
  };
  hooks.settings.read_settings = [this] { return settings; };
  hooks.settings.change_settings = [this](wendrill::ui::SettingsChange change, bool tell_engine) {
    // A refused change leaves settings, stored and pushed as they were.
    if (store_error) return wendrill::ui::answered<wendrill::AppSettings>(wendrill_core::fail(*store_error));
    // The change is a function of the current settings, so successive changes build on each other.
    settings = change(settings);
    stored.push_back(settings);
    if (tell_engine) pushed.push_back(settings);
    return wendrill::ui::answered<wendrill::AppSettings>(settings);
  };
  hooks.desktop.open_folder = [this](const std::string& d) {
    opened_folders.push_back(d);
    return opener_installed;
  };
  h.take_pending_capture = [this]() -> std::optional<wendrill::ui::CapturedLink> {
    if (captures.empty()) return std::nullopt;
    wendrill::ui::CapturedLink c = captures.front();
    captures.erase(captures.begin());
    return c;
  };
  hooks.windows.request_show = [this] { ++shows; };
  return hooks;
}

}  // namespace wendrill_test
