#include "main/window_job_ops.h"

#include "app/job_feed.h"
#include "app/job_save_now.h"
#include "app/job_set.h"
#include "job/job_ops.h"
#include "runtime/task.h"
#include "store/store_health.h"
#include "ui/shell_model.h"

namespace wendrill {
namespace wc = wendrill_core;

std::string store_notice_text(const StoreNotice& notice) {
  using Kind = StoreNotice::Kind;
  switch (notice.kind) {
    case Kind::SetAsideAtStart: return ui::store_set_aside_text(notice.path.string(), notice.error);
    case Kind::SetAsideWhileRunning: return ui::store_set_aside_while_running_text(notice.error, notice.path.string());
    case Kind::NotOpened: return ui::store_not_opened_text(notice.path.string(), notice.error);
    case Kind::SettingsUnreadable: return ui::settings_unreadable_text(notice.error);
    case Kind::JobRowsSkipped: return ui::job_rows_skipped_text(notice.rows, notice.error);
    case Kind::JobsUnreadable: return ui::jobs_unreadable_text(notice.error);
  }
  return notice.error;
}

ui::JobOperations job_operations(const AppState& state, wc::RuntimeHandle runtime,
                                 std::chrono::milliseconds refresh_timeout) {
  const wc::Engine engine = state.engine;
  const Store store = state.store;
  ui::JobOperations hooks;
  // Subscribed now, before the window's first look, so no change is missed.
  hooks.take_job_changes = [feed = std::make_shared<JobFeed>(engine)] { return feed->take(); };
  hooks.pause_job = [engine](const wc::Uuid& id) { (void)wc::pause_job(engine, id); };
  hooks.resume_job = [engine](const wc::Uuid& id) { (void)wc::resume_job(engine, id); };
  hooks.cancel_job = [engine](const wc::Uuid& id) { (void)wc::cancel_job(engine, id); };
  hooks.set_job_speed_limit = [engine](const wc::Uuid& id, std::optional<std::uint64_t> limit) {
    (void)wc::set_job_speed_limit(engine, id, limit);
  };
  hooks.set_job_auto_delete = [engine](const wc::Uuid& id, std::optional<std::uint64_t> secs) {
    (void)wc::set_job_auto_delete(engine, id, secs);
  };
  hooks.create_job = [engine, store, settings = state.settings,
                      runtime](wc::NewDownload request) -> wc::Result<wc::DownloadJob, std::string> {
    // The form sends what it shows, and a job it started runs whatever the store answers.
    const AddRules rules{FirstRow::AfterStart, Omitted::FromEngine};
    auto added = wc::block_on(runtime, add_new_download(engine, store, settings->read(), std::move(request), rules));
    if (!added) return wc::fail(failure_text(added.error()));
    return std::move(*added);
  };
  hooks.remove_job = [engine, store, runtime](const wc::Uuid& id, bool delete_files) -> std::optional<std::string> {
    auto removed = wc::block_on(runtime, remove_download(engine, store, id, delete_files));
    if (!removed) return failure_text(removed.error());
    return std::nullopt;
  };
  hooks.refresh_link = [engine, store, runtime, refresh_timeout](const wc::Uuid& id,
                                                                 std::string url) -> std::pair<bool, std::string> {
    auto r = wc::block_on(runtime, relink_download_within(engine, store, id, std::move(url), refresh_timeout));
    if (!r) return {false, "The new link did not answer in time"};
    if (!*r) return {false, wc::error_message(r->error())};
    return {true, "Download resumed with the new link"};
  };
  hooks.take_pending_capture = [pending = state.pending_captures]() -> std::optional<ui::CapturedLink> {
    std::lock_guard lock(pending->mutex);
    if (pending->queue.empty()) return std::nullopt;
    PendingCapture c = std::move(pending->queue.front());
    pending->queue.pop_front();
    return ui::CapturedLink{std::move(c.url), std::move(c.filename), std::move(c.headers), std::move(c.page_url),
                            c.kind};
  };
  hooks.save_all_jobs = [store, engine] { save_all_jobs(store, engine); };
  hooks.store_problem = [store] { return store_write_problem(store); };
  hooks.store_notices = [store] {
    std::vector<std::string> texts;
    for (const StoreNotice& n : store_notices(store)) texts.push_back(store_notice_text(n));
    return texts;
  };
  return hooks;
}

}  // namespace wendrill
