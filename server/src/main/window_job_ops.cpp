#include "main/window_job_ops.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/job_save_now.h"
#include "job/job_ops.h"
#include "job/link_refresh.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "store/store_health.h"

namespace wendrill {
namespace wc = wendrill_core;

namespace {

// refresh_link, abandoned when it takes longer than the time-out; none then.
boost::asio::awaitable<std::optional<wc::CoreResult<wc::DownloadJob>>> refresh_within(wc::Engine engine, wc::Uuid id,
                                                                                      std::string url,
                                                                                      std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (wc::refresh_link(std::move(engine), id, std::move(url), std::nullopt) || wc::sleep_for(limit));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace

ui::JobOperations job_operations(wc::Engine engine, Store store, std::shared_ptr<PendingCaptures> pending_captures,
                                 wc::RuntimeHandle runtime, std::chrono::milliseconds refresh_timeout) {
  ui::JobOperations hooks;
  hooks.list_jobs = [engine] { return wc::list_jobs(engine); };
  hooks.pause_job = [engine](const wc::Uuid& id) { (void)wc::pause_job(engine, id); };
  hooks.resume_job = [engine](const wc::Uuid& id) { (void)wc::resume_job(engine, id); };
  hooks.cancel_job = [engine](const wc::Uuid& id) { (void)wc::cancel_job(engine, id); };
  hooks.set_job_speed_limit = [engine](const wc::Uuid& id, std::optional<std::uint64_t> limit) {
    (void)wc::set_job_speed_limit(engine, id, limit);
  };
  hooks.set_job_auto_delete = [engine](const wc::Uuid& id, std::optional<std::uint64_t> secs) {
    (void)wc::set_job_auto_delete(engine, id, secs);
  };
  hooks.create_job = [engine, store, runtime](wc::NewDownload request) -> wc::Result<wc::DownloadJob, std::string> {
    auto created = wc::block_on(runtime, wc::create_job(engine, std::move(request)));
    if (!created) return wc::fail(wc::error_message(created.error()));
    // The record as it is when the row is written: the persister may have stored a later one.
    (void)save_job_now(store, engine, created->id);
    return std::move(*created);
  };
  hooks.remove_job = [engine, store, runtime](const wc::Uuid& id, bool delete_files) {
    auto removed = wc::block_on(runtime, wc::remove_job(engine, id));
    // The row goes before the file: a crash in between leaves a file without a job, never
    // a stored job without its file. A row the store keeps keeps its file too.
    const bool forgotten = delete_job_row(store, id).ok();
    if (removed && forgotten && delete_files) wc::block_on(runtime, wc::delete_job_files(engine, *removed));
  };
  hooks.refresh_link = [engine, store, runtime, refresh_timeout](const wc::Uuid& id,
                                                                 std::string url) -> std::pair<bool, std::string> {
    auto r = wc::block_on(runtime, refresh_within(engine, id, std::move(url), refresh_timeout));
    if (!r) return {false, "The new link did not answer in time"};
    if (!*r) return {false, wc::error_message(r->error())};
    (void)save_job_now(store, engine, id);
    return {true, "Download resumed with the new link"};
  };
  hooks.take_pending_capture = [pending = std::move(pending_captures)]() -> std::optional<ui::CapturedLink> {
    std::lock_guard lock(pending->mutex);
    if (pending->queue.empty()) return std::nullopt;
    PendingCapture c = std::move(pending->queue.front());
    pending->queue.pop_front();
    return ui::CapturedLink{std::move(c.url), std::move(c.filename), std::move(c.headers), std::move(c.page_url),
                            c.kind};
  };
  hooks.save_all_jobs = [store, engine] { save_all_jobs(store, engine); };
  hooks.store_problem = [store] { return store_write_problem(store); };
  hooks.store_set_aside = [store]() -> std::optional<std::string> {
    if (auto aside = set_aside_at_start(store)) return aside->string();
    return std::nullopt;
  };
  return hooks;
}

}  // namespace wendrill
