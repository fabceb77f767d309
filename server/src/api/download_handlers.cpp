/*
 * Serves the download routes by turning a request into calls on the engine or the job set, and
 * their results into JSON or an error answer. A handler that takes a body parses it first, so a
 * body that does not parse is answered before any job is touched. Pause, resume, cancel, speed
 * limit and auto-delete wrap their core call in a Change and hand it to saved_answer. Creating,
 * removing and relinking await job set calls of their own, with the store passed in; the remaining
 * handlers only read.
 */
#include <functional>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "api/handlers.h"
#include <mutex>
#include "app/job_set.h"
#include "job/job_ops.h"
#include "json/json_writer.h"

namespace wendrill {

namespace asio = boost::asio;
using wendrill_core::DownloadJob;
using wendrill_core::JobStatus;

// store_message is looked at only when core is unset, so a failure that carries both is answered
// by its core error.
ApiError api_error_from(const JobSetFailure& failure) {
  if (failure.core) return api_error_from_core(*failure.core);
  return ApiError{failure.store_message, 500};
}

asio::awaitable<ApiResult<DownloadJob>> add_job(ApiState st, wendrill_core::NewDownload request) {
  const AddRules rules{FirstRow::BeforeStart, Omitted::FromSettings};
  auto added =
      co_await add_new_download(st.app.engine, st.app.store, st.app.settings->read(), std::move(request), rules);
  if (!added) co_return wendrill_core::fail(api_error_from(added.error()));
  co_return std::move(*added);
}

asio::awaitable<ApiResponse> add_download(ApiState st, ApiRequest req) {
  auto body = read_body<wendrill_core::NewDownload>(
      req.body, [](std::string_view b) { return wendrill_core::new_download_from_json(b); });
  // The error of read_body is already a finished ApiResponse, so it is returned as it stands.
  if (!body) co_return std::move(body.error());
  co_return into_api_response(co_await add_job(st, std::move(*body)));
}

asio::awaitable<ApiResponse> list_downloads(ApiState st, ApiRequest) { co_return json_response(st.listing->body()); }

// The id is dereferenced without a test here and in the other handlers of one job: route_request
// sets it only for a route with an id segment, so each must be bound to such a route.
asio::awaitable<ApiResponse> get_download(ApiState st, ApiRequest req) {
  co_return into_api_response(wendrill_core::get_job(st.app.engine, *req.id));
}

// Each job is locked in turn, not all together, so the sums may mix slightly different moments
// while downloads run.
asio::awaitable<ApiResponse> stats(ApiState st, ApiRequest) {
  std::uint64_t total = 0, downloading = 0, queued = 0, paused = 0, completed = 0, failed = 0, speed = 0, bytes = 0;
  // Counted under each job's lock: no record is copied.
  st.app.engine.jobs().for_each([&](const wendrill_core::JobEntryPtr& e) {
    std::lock_guard lock(e->mutex);
    const wendrill_core::DownloadJob& job = e->job;
    ++total;
    switch (job.status) {
      case JobStatus::Downloading:
        ++downloading;
        // Only a job that is Downloading adds its speed; a figure left in a job of another status
        // does not count.
        speed += job.speed_bps;
        break;
      case JobStatus::Queued: ++queued; break;
      case JobStatus::Paused: ++paused; break;
      case JobStatus::Completed: ++completed; break;
      case JobStatus::Failed: ++failed; break;
      // A job in any other status still counts in total and in the bytes, so the named counters
      // may add up to less than total.
      default: break;
    }
    bytes += job.downloaded_bytes;
  });
  std::string out;
  wendrill_core::json::Writer w(out);
  w.begin_object()
      .field("total", total)
      .field("downloading", downloading)
      .field("queued", queued)
      .field("paused", paused)
      .field("completed", completed)
      .field("failed", failed)
      .field("speed_bps", speed)
      .field("downloaded_bytes", bytes)
      .end_object();
  co_return json_response(std::move(out));
}

namespace {

using Change = std::function<wendrill_core::CoreResult<DownloadJob>()>;

// A change answered only once its record is in the store. The change is named before it is
// awaited: GCC 12 destroys the captures of a temporary in a co_await expression twice.
asio::awaitable<ApiResponse> saved_answer(const ApiState& st, Change change) {
  // st is only a reference here; it stays valid because the calling handler keeps its own copy and
  // awaits this coroutine to its end.
  auto saving = change_and_save(st.app.engine, st.app.store, std::move(change));
  auto saved = co_await std::move(saving);
  if (!saved) co_return api_error_response(api_error_from(saved.error()));
  co_return json_response(wendrill_core::write_job_json(*saved));
}

}  // namespace

asio::awaitable<ApiResponse> pause_download(ApiState st, ApiRequest req) {
  // The lambda refers to st and req in this coroutine's frame. That holds because the frame lives
  // until saved_answer has ended; a change that was not awaited here would have to capture by
  // value.
  Change change = [&] { return wendrill_core::pause_job(st.app.engine, *req.id); };
  co_return co_await saved_answer(st, std::move(change));
}

asio::awaitable<ApiResponse> resume_download(ApiState st, ApiRequest req) {
  Change change = [&] { return wendrill_core::resume_job(st.app.engine, *req.id); };
  co_return co_await saved_answer(st, std::move(change));
}

asio::awaitable<ApiResponse> cancel_download(ApiState st, ApiRequest req) {
  Change change = [&] { return wendrill_core::cancel_job(st.app.engine, *req.id); };
  co_return co_await saved_answer(st, std::move(change));
}

asio::awaitable<ApiResponse> set_limit(ApiState st, ApiRequest req) {
  auto body = read_body<LimitBody>(req.body, limit_body_from_json);
  if (!body) co_return std::move(body.error());
  // body is captured by reference too, so it must remain a local of this coroutine until the
  // answer is made.
  Change change = [&] { return wendrill_core::set_job_speed_limit(st.app.engine, *req.id, body->bytes_per_sec); };
  co_return co_await saved_answer(st, std::move(change));
}

asio::awaitable<ApiResponse> set_auto_delete(ApiState st, ApiRequest req) {
  auto body = read_body<AutoDeleteBody>(req.body, auto_delete_body_from_json);
  if (!body) co_return std::move(body.error());
  Change change = [&] { return wendrill_core::set_job_auto_delete(st.app.engine, *req.id, body->after_secs); };
  co_return co_await saved_answer(st, std::move(change));
}

std::string folder_of(const std::string& save_path) {
  // Trailing slashes are dropped first, so that "/a/b/" gives "/a" and not "/a/b".
  std::string s = save_path;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // An empty path, or one of slashes alone, has no parent and comes back unchanged.
  if (s.empty() || s == "/") return save_path;
  auto slash = s.rfind('/');
  if (slash == std::string::npos) return std::string();  // a bare name: its folder is the empty path
  // Doubled separators may leave slashes at the end of the parent: "/a//b" is cut to "/a/", then
  // trimmed to "/a".
  std::string parent = s.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // For "/file" the only slash is at 0 and the cut leaves nothing; the folder is the root.
  if (parent.empty()) parent = "/";
  return parent;
}

asio::awaitable<ApiResponse> open_folder(ApiState st, ApiRequest req) {
  auto job = wendrill_core::get_job(st.app.engine, *req.id);
  if (!job) co_return api_error_response(api_error_from_core(job.error()));
  std::string out;
  wendrill_core::json::Writer w(out);
  // The answer carries the folder's path as text; this handler itself opens nothing.
  w.begin_object().field("ok", true).field("path", folder_of(job->save_path)).end_object();
  co_return json_response(std::move(out));
}

asio::awaitable<ApiResponse> delete_download(ApiState st, ApiRequest req) {
  auto removed = co_await remove_download(st.app.engine, st.app.store, *req.id, req.delete_file);
  if (!removed) co_return api_error_response(api_error_from(removed.error()));
  ApiResponse answer = json_response(wendrill_core::write_job_json(*removed));
  // Makes the connection's write call after_large_answer once the answer is sent, although this
  // body is small: the memory to hand back is the removed job's.
  answer.frees_memory = true;
  co_return answer;
}

asio::awaitable<ApiResponse> refresh_download(ApiState st, ApiRequest req) {
  auto body = read_body<RefreshBody>(req.body, refresh_body_from_json);
  if (!body) co_return std::move(body.error());
  co_return into_api_response(
      co_await relink_download(st.app.engine, st.app.store, *req.id, body->url, std::move(body->referer)));
}

}  // namespace wendrill
