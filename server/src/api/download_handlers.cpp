#include <boost/asio/awaitable.hpp>

#include "api/handlers.h"
#include "app/job_set.h"
#include "job/job_ops.h"
#include "json/json_writer.h"
#include "runtime/blocking.h"
#include "store/store_health.h"

namespace wendrill {

namespace asio = boost::asio;
using wendrill_core::DownloadJob;
using wendrill_core::JobStatus;

asio::awaitable<std::optional<ApiError>> store_refusal(const ApiState& st) {
  auto probe = [store = st.app.store]() -> std::optional<ApiError> {
    auto writable = check_store_writable(store);
    if (!writable) return ApiError{writable.error().message, 500};
    return std::nullopt;
  };
  co_return co_await wendrill_core::run_blocking(st.app.engine.runtime(), std::move(probe));
}

asio::awaitable<ApiResult<DownloadJob>> add_job(ApiState st, wendrill_core::NewDownload request) {
  auto added =
      co_await add_new_download(st.app.engine, st.app.store, st.app.settings->read(), std::move(request), AddFrom::Api);
  if (added) co_return std::move(*added);
  if (added.error().core) co_return wendrill_core::fail(api_error_from_core(*added.error().core));
  co_return wendrill_core::fail(ApiError{std::move(added.error().store_message), 500});
}

asio::awaitable<ApiResponse> add_download(ApiState st, ApiRequest req) {
  auto body = read_body<wendrill_core::NewDownload>(
      req.body, [](std::string_view b) { return wendrill_core::new_download_from_json(b); });
  if (!body) co_return std::move(body.error());
  co_return into_api_response(co_await add_job(st, std::move(*body)));
}

asio::awaitable<ApiResponse> list_downloads(ApiState st, ApiRequest) {
  co_return json_response(wendrill_core::write_jobs_json(wendrill_core::list_jobs(st.app.engine)));
}

asio::awaitable<ApiResponse> get_download(ApiState st, ApiRequest req) {
  co_return into_api_response(wendrill_core::get_job(st.app.engine, *req.id));
}

asio::awaitable<ApiResponse> stats(ApiState st, ApiRequest) {
  std::uint64_t total = 0, downloading = 0, queued = 0, paused = 0, completed = 0, failed = 0, speed = 0, bytes = 0;
  for (const auto& job : wendrill_core::list_jobs(st.app.engine)) {
    ++total;
    switch (job.status) {
      case JobStatus::Downloading:
        ++downloading;
        speed += job.speed_bps;
        break;
      case JobStatus::Queued: ++queued; break;
      case JobStatus::Paused: ++paused; break;
      case JobStatus::Completed: ++completed; break;
      case JobStatus::Failed: ++failed; break;
      default: break;
    }
    bytes += job.downloaded_bytes;
  }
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

asio::awaitable<ApiResponse> pause_download(ApiState st, ApiRequest req) {
  co_return into_api_response(wendrill_core::pause_job(st.app.engine, *req.id));
}

asio::awaitable<ApiResponse> resume_download(ApiState st, ApiRequest req) {
  co_return into_api_response(wendrill_core::resume_job(st.app.engine, *req.id));
}

asio::awaitable<ApiResponse> cancel_download(ApiState st, ApiRequest req) {
  co_return into_api_response(wendrill_core::cancel_job(st.app.engine, *req.id));
}

asio::awaitable<ApiResponse> set_limit(ApiState st, ApiRequest req) {
  auto body = read_body<LimitBody>(req.body, limit_body_from_json);
  if (!body) co_return std::move(body.error());
  co_return into_api_response(wendrill_core::set_job_speed_limit(st.app.engine, *req.id, body->bytes_per_sec));
}

asio::awaitable<ApiResponse> set_auto_delete(ApiState st, ApiRequest req) {
  auto body = read_body<AutoDeleteBody>(req.body, auto_delete_body_from_json);
  if (!body) co_return std::move(body.error());
  co_return into_api_response(wendrill_core::set_job_auto_delete(st.app.engine, *req.id, body->after_secs));
}

std::string folder_of(const std::string& save_path) {
  std::string s = save_path;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return save_path;
  auto slash = s.rfind('/');
  if (slash == std::string::npos) return std::string();  // a bare name: its folder is the empty path
  std::string parent = s.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent.empty()) parent = "/";
  return parent;
}

asio::awaitable<ApiResponse> open_folder(ApiState st, ApiRequest req) {
  auto job = wendrill_core::get_job(st.app.engine, *req.id);
  if (!job) co_return api_error_response(api_error_from_core(job.error()));
  std::string out;
  wendrill_core::json::Writer w(out);
  w.begin_object().field("ok", true).field("path", folder_of(job->save_path)).end_object();
  co_return json_response(std::move(out));
}

asio::awaitable<ApiResponse> delete_download(ApiState st, ApiRequest req) {
  // A row the store keeps brings the job back at the next start: while it refuses writes,
  // nothing is removed.
  if (auto known = wendrill_core::get_job(st.app.engine, *req.id); !known)
    co_return api_error_response(api_error_from_core(known.error()));
  if (auto refused = co_await store_refusal(st)) co_return api_error_response(*refused);
  auto removed = co_await remove_download(st.app.engine, st.app.store, *req.id, req.delete_file);
  // The store failed between the check and the delete: the row stays, and the answer says so.
  if (removed.row_error) co_return api_error_response(ApiError{*removed.row_error, 500});
  co_return into_api_response(removed.job);
}

asio::awaitable<ApiResponse> refresh_download(ApiState st, ApiRequest req) {
  auto body = read_body<RefreshBody>(req.body, refresh_body_from_json);
  if (!body) co_return std::move(body.error());
  co_return into_api_response(
      co_await relink_download(st.app.engine, st.app.store, *req.id, body->url, std::move(body->referer)));
}

}  // namespace wendrill
