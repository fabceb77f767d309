/*
 * Connects the main window's job actions to the engine, the store and the shared state. Short
 * actions call the engine directly on the caller's thread, while adding, removing and relinking
 * run as coroutines whose answer reaches the window through a pending result. Those coroutines
 * turn failures into refusals in the user's words, naming the form field at fault where one is
 * known. The hooks hold their own copies of the handles they need, so they don't refer back to the
 * state they were built from.
 */
#include "main/window_job_ops.h"

#include <algorithm>
#include <functional>

#include "app/job_feed.h"
#include "app/job_save_now.h"
#include "app/job_set.h"
#include "app/save_folder_rule.h"
#include "job/job_ops.h"
#include "main/window_calls.h"
#include "runtime/blocking.h"
#include "runtime/task.h"
#include "store/store_health.h"
#include "ui/shell_model.h"
#include "window/size_probe.h"
#include "window/window_session.h"

namespace wendrill {
namespace wc = wendrill_core;

// Picks the user's text for a notice by its kind. The argument order differs between the text
// functions: the set-aside text at start takes the path first, the one while running takes the
// error first.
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
  // Reached only by a kind value outside the enumerators; the bare error is still worth showing.
  return notice.error;
}

namespace {

namespace asio = boost::asio;
using ui::CallResult;
using ui::FormField;
using ui::Refusal;

constexpr std::string_view kSaveTo = "Save to";  // the folder field's label in both forms

// The add as the form and the Browser download dialog make it. A folder that cannot hold
// the download is refused naming the field, before anything is registered.
asio::awaitable<CallResult<ui::Job>> add_for_window(wc::Engine engine, Store store,
                                                    std::shared_ptr<SettingsCell> settings, wc::NewDownload request) {
  // Copied out because the request is moved into the add below, while the folder is needed again
  // for the error text.
  const std::optional<std::string> folder = request.save_dir;
  // The folder check touches the disk, so it runs on the blocking pool and doesn't hold up a
  // runtime worker.
  auto look = [folder] { return save_folder_problem(folder, kSaveTo); };
  if (std::optional<std::string> problem = co_await wc::run_blocking(engine.runtime(), std::move(look))) {
    co_return wc::fail(Refusal(std::move(*problem), FormField::Folder));
  }
  // The form sends what it shows, and a job it started runs whatever the store answers.
  const AddRules rules{FirstRow::AfterStart, Omitted::FromEngine};
  auto adding = add_new_download(engine, store, settings->read(), std::move(request), rules);
  auto added = co_await std::move(adding);
  if (added) co_return std::move(*added);
  const JobSetFailure& failure = added.error();
  // The add's only disk step before the job exists is making its folder.
  if (failure.core && failure.core->is(wc::CoreError::Kind::Io)) {
    // A request without a folder uses the engine's default one, so the message names that folder.
    const std::string where = folder.value_or(engine.config().download_dir.string());
    co_return wc::fail(Refusal(folder_not_created(where, kSaveTo, failure.core->text()), FormField::Folder));
  }
  // Other failures belong to no single field and are refused with their text alone.
  co_return wc::fail(Refusal(failure_text(failure)));
}

// One batch for a selection, or for the one job of "Remove download".
asio::awaitable<CallResult<std::size_t>> remove_for_window(wc::Engine engine, Store store, std::vector<wc::Uuid> ids,
                                                           bool delete_files,
                                                           std::shared_ptr<ui::CallProgress> progress) {
  // Not every job is worth a frame: about a hundred steps for the whole batch.
  const std::size_t every = std::max<std::size_t>(1, ids.size() / 100);
  // Called as jobs are finished with. Without a progress object there is nothing to count and no
  // frame to ask for.
  std::function<void()> one_done = [progress, every] {
    if (!progress) return;
    // fetch_add returns the count before this job, so adding 1 gives this job's own number, even
    // if calls overlap. With 1000 jobs a frame is asked for at 10, 20, 30 and so on; with 250 the
    // step is 2, giving 125 frames; below 200 each job asks for one.
    const std::size_t n = progress->done.fetch_add(1) + 1;
    if (n % every == 0) ui::request_repaint();
  };
  auto removal = remove_downloads(engine, store, std::move(ids), delete_files, std::move(one_done));
  auto removed = co_await std::move(removal);
  if (!removed) co_return wc::fail(Refusal(failure_text(removed.error())));
  co_return *removed;
}

// The answer has two layers: an empty outer value means the limit ran out, and an inner error
// means the relink itself failed. Only the second is pinned to the link field.
asio::awaitable<CallResult<std::string>> relink_for_window(wc::Engine engine, Store store, wc::Uuid id, std::string url,
                                                           std::chrono::milliseconds limit) {
  auto relink = relink_download_within(engine, store, id, std::move(url), limit);
  auto r = co_await std::move(relink);
  if (!r) co_return wc::fail(Refusal("The new link did not answer in time"));
  if (!*r) co_return wc::fail(Refusal(wc::error_message(r->error()), FormField::Link));
  co_return std::string("Download resumed with the new link");
}

}  // namespace

// Builds the hooks. The coroutines started here outlive the hook call that starts them, so they
// take the engine, store and other arguments by value; a reference to a caller's local would
// dangle.
ui::JobOperations job_operations(const AppState& state, wc::RuntimeHandle runtime,
                                 std::chrono::milliseconds refresh_timeout) {
  const wc::Engine engine = state.engine;
  const Store store = state.store;
  ui::JobOperations hooks;
  // Subscribed now, before the window's first look, so no change is missed.
  hooks.take_job_changes = [feed = std::make_shared<JobFeed>(engine)] { return feed->take(); };
  // The results of these direct calls are dropped, so the window gets no refusal from them.
  hooks.pause_job = [engine](const wc::Uuid& id) { (void)wc::pause_job(engine, id); };
  hooks.resume_job = [engine](const wc::Uuid& id) { (void)wc::resume_job(engine, id); };
  hooks.cancel_job = [engine](const wc::Uuid& id) { (void)wc::cancel_job(engine, id); };
  hooks.set_job_speed_limit = [engine](const wc::Uuid& id, std::optional<std::uint64_t> limit) {
    (void)wc::set_job_speed_limit(engine, id, limit);
  };
  hooks.set_job_auto_delete = [engine](const wc::Uuid& id, std::optional<std::uint64_t> secs) {
    (void)wc::set_job_auto_delete(engine, id, secs);
  };
  // Returns at once with the pending answer; the folder check and the add go on in the runtime.
  hooks.create_job = [engine, store, settings = state.settings, runtime](wc::NewDownload request) {
    return call_for_window<ui::Job>(runtime, add_for_window(engine, store, settings, std::move(request)));
  };
  hooks.remove_jobs = [engine, store, runtime](std::vector<ui::JobId> ids, bool delete_files,
                                               std::shared_ptr<ui::CallProgress> progress) {
    return call_for_window<std::size_t>(runtime,
                                        remove_for_window(engine, store, std::move(ids), delete_files, progress));
  };
  // The time limit is fixed when the hooks are built and applies to each relink.
  hooks.refresh_link = [engine, store, runtime, refresh_timeout](const wc::Uuid& id, std::string url) {
    return call_for_window<std::string>(runtime, relink_for_window(engine, store, id, std::move(url), refresh_timeout));
  };
  // An engine task, so the engine's end stops a probe still running at quit.
  hooks.probe_link_size = [engine](std::string link, ProbeHeaders headers) {
    // Starts the probe's coroutine as an engine task and hands back a function that aborts it,
    // which is how the probe can be cancelled without knowing about task handles.
    auto spawn = [engine](boost::asio::awaitable<void> body) -> std::function<void()> {
      const wc::TaskHandle<void> task = wc::spawn_engine_task(engine, std::move(body));
      return [task] { task.abort(); };
    };
    return start_probe_task(spawn, engine.client(), std::move(link), std::move(headers), [] { ui::request_repaint(); });
  };
  // Takes one capture per call, oldest first, and gives nothing once the queue is empty. The lock
  // covers the check and the removal together, so two callers can't take the same entry.
  hooks.take_pending_capture = [pending = state.pending_captures]() -> std::optional<ui::CapturedLink> {
    std::lock_guard lock(pending->mutex);
    if (pending->queue.empty()) return std::nullopt;
    PendingCapture c = std::move(pending->queue.front());
    pending->queue.pop_front();
    return ui::CapturedLink{std::move(c.url), std::move(c.filename), std::move(c.headers), std::move(c.page_url),
                            c.kind};
  };
  // Runs on the calling thread and returns only after the save has been tried; its result is
  // dropped. The record of saved rows is the one shared through the application state.
  hooks.save_all_jobs = [store, engine, saved = state.saved_rows] { (void)save_changed_jobs(store, engine, *saved); };
  hooks.pause_all_jobs = [engine] { (void)wc::pause_active_jobs(engine); };
  hooks.store_problem = [store] { return store_write_problem(store); };
  // Turns the store's notices into display texts in the order the store gives them; no notices
  // give an empty list.
  hooks.store_notices = [store] {
    std::vector<std::string> texts;
    for (const StoreNotice& n : store_notices(store)) texts.push_back(store_notice_text(n));
    return texts;
  };
  return hooks;
}

}  // namespace wendrill
