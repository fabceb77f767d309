#include "app/job_set.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/auto_sort_rule.h"
#include "app/job_save_now.h"
#include "base/white_space.h"
#include "engine/folder_rules.h"
#include "job/job_ops.h"
#include "job/job_start.h"
#include "http/header_check.h"
#include "job/link_refresh.h"
#include "runtime/blocking.h"
#include "runtime/blocking_call.h"
#include "runtime/timer.h"
#include "store/store_health.h"

// Lambdas are named before they are awaited: GCC 12 destroys the captures of a lambda
// temporary in a co_await expression twice.
namespace wendrill {

namespace asio = boost::asio;
namespace wc = wendrill_core;

namespace {

// Saves the job's record as it is when the row is written; the store's error, if any.
// Store writes wait for the store's lock and the disk: off the async workers.
asio::awaitable<std::optional<std::string>> store_now(const wc::Engine& engine, const Store& store, wc::Uuid id) {
  auto work = [store, engine, id]() -> std::optional<std::string> {
    auto saved = save_job_now(store, engine, id);
    if (!saved) return saved.error().message;
    return std::nullopt;
  };
  co_return co_await wc::run_blocking(engine.runtime(), std::move(work));
}

// The checks every new download passes, whoever asks.
wc::CoreResult<void> check_new_download(const wc::NewDownload& request) {
  if (request.save_dir && !wc::is_blank(*request.save_dir)) {
    if (auto ok = wc::check_folder_text(*request.save_dir, "save_dir"); !ok) return ok;
  }
  return wc::check_request_headers(request.headers);
}

void fill_defaults(wc::NewDownload& request, const AppSettings& settings) {
  if (!request.save_dir || wc::is_blank(*request.save_dir)) request.save_dir = settings.download_dir;
  if (!request.chunks) request.chunks = settings.default_chunks;
  if (!request.auto_delete_after_secs) request.auto_delete_after_secs = settings.default_auto_delete_secs;
}

JobSetFailure refused(wc::CoreError e) { return JobSetFailure{std::move(e), {}}; }

}  // namespace

std::string failure_text(const JobSetFailure& failure) {
  if (failure.core) return wc::error_message(*failure.core);
  return failure.store_message;
}

asio::awaitable<JobSetResult<wc::DownloadJob>> add_new_download(wc::Engine engine, Store store, AppSettings settings,
                                                                wc::NewDownload request, AddRules rules) {
  if (auto checked = check_new_download(request); !checked) co_return wc::fail(refused(std::move(checked).error()));
  // Auto-sort follows the folder the request named, before the default folder fills it.
  request.auto_sort = auto_sort_applies(settings, request.save_dir);
  if (rules.omitted == Omitted::FromSettings) fill_defaults(request, settings);

  auto registered = co_await wc::register_new_job(engine, std::move(request));
  if (!registered) co_return wc::fail(refused(std::move(registered).error()));
  const wc::Uuid id = registered->id;
  if (rules.first_row == FirstRow::AfterStart) {
    auto started = wc::start_new_job(engine, id);
    if (!started) co_return wc::fail(refused(std::move(started).error()));
    // The record as it is when the row is written: the persister may have stored a later one.
    (void)co_await store_now(engine, store, id);
    co_return std::move(*started);
  }
  // A job the store refused is taken back: nothing runs that a restart would lose.
  std::optional<std::string> refusal = co_await store_now(engine, store, id);
  if (refusal) {
    (void)co_await wc::remove_job(engine, id);
    co_return wc::fail(JobSetFailure{std::nullopt, std::move(*refusal)});
  }
  auto started = wc::start_new_job(engine, id);
  if (!started) co_return wc::fail(refused(std::move(started).error()));
  co_return std::move(*started);
}

asio::awaitable<std::optional<JobSetFailure>> store_refusal(wc::Engine engine, Store store) {
  auto probe = [store]() -> std::optional<JobSetFailure> {
    auto writable = check_store_writable(store);
    if (!writable) return JobSetFailure{std::nullopt, std::move(writable.error().message)};
    return std::nullopt;
  };
  co_return co_await wc::run_blocking(engine.runtime(), std::move(probe));
}

namespace {

// A removal once the store was found writable. The job is unregistered under the store's
// lock once its row is gone, so a delete the store refuses leaves it registered and running
// as it was, and no save in between brings the row back.
asio::awaitable<JobSetResult<wc::DownloadJob>> remove_from_writable_store(wc::Engine engine, Store store, wc::Uuid id,
                                                                          bool delete_files) {
  using Taken = std::optional<wc::CoreResult<wc::JobEntryPtr>>;
  auto delete_row = [store, engine, id] {
    Taken taken;
    auto deleted = delete_job_row(store, id, [&] { taken = wc::unregister_job(engine, id); });
    return std::make_pair(std::move(deleted), std::move(taken));
  };
  auto ran = co_await wc::blocking_call(engine.runtime(), std::move(delete_row));
  if (!ran) co_return wc::fail(JobSetFailure{std::nullopt, wc::error_message(ran.error())});
  auto& [deleted, taken] = *ran;
  if (!deleted) co_return wc::fail(JobSetFailure{std::nullopt, std::move(deleted.error().message)});
  if (!taken || !*taken) {
    // Removed by someone else meanwhile.
    co_return wc::fail(refused(taken ? std::move(*taken).error() : wc::CoreError::not_found(id.to_string())));
  }
  auto stop = wc::stop_unregistered_job(engine, std::move(**taken));
  wc::DownloadJob removed = co_await std::move(stop);
  // The row went before the file. A row the store keeps keeps its file too.
  if (delete_files) co_await wc::delete_job_files(engine, removed);
  co_return removed;
}

}  // namespace

asio::awaitable<JobSetResult<wc::DownloadJob>> remove_download(wc::Engine engine, Store store, wc::Uuid id,
                                                               bool delete_files) {
  if (auto known = wc::get_job(engine, id); !known) co_return wc::fail(refused(std::move(known).error()));
  if (auto refusal = co_await store_refusal(engine, store)) co_return wc::fail(std::move(*refusal));
  auto removal = remove_from_writable_store(std::move(engine), std::move(store), id, delete_files);
  co_return co_await std::move(removal);
}

asio::awaitable<JobSetResult<std::size_t>> remove_downloads(wc::Engine engine, Store store, std::vector<wc::Uuid> ids,
                                                            bool delete_files, std::function<void()> one_done) {
  if (auto refusal = co_await store_refusal(engine, store)) co_return wc::fail(std::move(*refusal));
  std::size_t removed = 0;
  for (const wc::Uuid& id : ids) {
    if (wc::get_job(engine, id)) {
      auto removal = remove_from_writable_store(engine, store, id, delete_files);
      auto one = co_await std::move(removal);
      if (!one && !(one.error().core && one.error().core->kind() == wc::CoreError::Kind::NotFound)) {
        co_return wc::fail(std::move(one).error());
      }
    }
    ++removed;
    if (one_done) one_done();
  }
  co_return removed;
}

asio::awaitable<JobSetResult<wc::DownloadJob>> change_and_save(
    wc::Engine engine, Store store, std::function<wc::CoreResult<wc::DownloadJob>()> change) {
  if (store_write_problem(store)) {
    if (auto refusal = co_await store_refusal(engine, store)) co_return wc::fail(std::move(*refusal));
  }
  wc::CoreResult<wc::DownloadJob> changed = change();
  if (!changed) co_return wc::fail(refused(std::move(changed).error()));
  std::optional<std::string> refusal = co_await store_now(engine, store, changed->id);
  if (refusal) co_return wc::fail(JobSetFailure{std::nullopt, std::move(*refusal)});
  co_return std::move(*changed);
}

asio::awaitable<wc::CoreResult<wc::DownloadJob>> relink_download(wc::Engine engine, Store store, wc::Uuid id,
                                                                 std::string url, std::optional<std::string> referer) {
  std::optional<wc::HeaderList> headers;
  if (referer && referer->starts_with("http")) {
    if (auto checked = wc::check_header("Referer", *referer); !checked) co_return wc::fail(std::move(checked).error());
    headers = wc::HeaderList{{"Referer", std::move(*referer)}};
  }
  auto refreshed = co_await wc::refresh_link(engine, id, std::move(url), std::move(headers));
  if (refreshed) (void)co_await store_now(engine, store, id);
  co_return refreshed;
}

asio::awaitable<std::optional<wc::CoreResult<wc::DownloadJob>>> relink_download_within(
    wc::Engine engine, Store store, wc::Uuid id, std::string url, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (wc::refresh_link(engine, id, std::move(url), std::nullopt) || wc::sleep_for(limit));
  if (r.index() != 0) co_return std::nullopt;
  wc::CoreResult<wc::DownloadJob> refreshed = std::move(std::get<0>(r));
  if (refreshed) (void)co_await store_now(engine, store, id);
  co_return refreshed;
}

}  // namespace wendrill
