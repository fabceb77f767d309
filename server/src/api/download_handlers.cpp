#include <boost/asio/awaitable.hpp>

#include "app/auto_sort_rule.h"
#include "api/handlers.h"
#include "api/header_check.h"
#include "app/job_save_now.h"
#include "base/white_space.h"
#include "engine/folder_rules.h"
#include "job/job_ops.h"
#include "job/job_start.h"
#include "job/link_refresh.h"
#include "http/header_check.h"
#include "json/json_writer.h"
#include "runtime/blocking.h"
#include "store/store_health.h"

namespace wendrill {

namespace asio = boost::asio;
using wendrill_core::DownloadJob;
using wendrill_core::JobStatus;

namespace {

bool is_blank(const std::string& s) { return wendrill_core::trim_white_space(s).empty(); }

// Saves the job's record as it is when the row is written; the store's error, if any.
// Store writes wait for the store's lock and the disk: off the async workers.
asio::awaitable<std::optional<std::string>> store_now(const ApiState& st, wendrill_core::Uuid id) {
  // Lambdas are named before they are awaited: GCC 12 destroys a closure temporary in a
  // co_await expression twice.
  auto work = [store = st.app.store, engine = st.app.engine, id]() -> std::optional<std::string> {
    auto saved = save_job_now(store, engine, id);
    if (!saved) return saved.error().message;
    return std::nullopt;
  };
  co_return co_await wendrill_core::run_blocking(st.app.engine.runtime(), std::move(work));
}

}  // namespace

asio::awaitable<std::optional<ApiError>> store_refusal(const ApiState& st) {
  auto probe = [store = st.app.store]() -> std::optional<ApiError> {
    auto writable = check_store_writable(store);
    if (!writable) return ApiError{writable.error().message, 500};
    return std::nullopt;
  };
  co_return co_await wendrill_core::run_blocking(st.app.engine.runtime(), std::move(probe));
}

asio::awaitable<ApiResult<DownloadJob>> add_job(ApiState st, wendrill_core::NewDownload request) {
  if (request.save_dir && !is_blank(*request.save_dir)) {
    if (auto ok = wendrill_core::check_folder_text(*request.save_dir, "save_dir"); !ok)
      co_return wendrill_core::fail(api_error_from_core(ok.error()));
  }
  const AppSettings settings = st.app.settings->read();
  request.auto_sort = auto_sort_applies(settings, request.save_dir);
  if (!request.save_dir || is_blank(*request.save_dir)) request.save_dir = settings.download_dir;
  if (!request.chunks) request.chunks = settings.default_chunks;
  if (!request.auto_delete_after_secs) request.auto_delete_after_secs = settings.default_auto_delete_secs;
  if (auto checked = check_request_headers(request.headers); !checked)
    co_return wendrill_core::fail(api_error_from_core(checked.error()));

  // The job is stored before it starts: a job the store refused is taken back, so nothing
  // runs that a restart would lose, and a finished row is never overwritten by this copy.
  auto registered = co_await wendrill_core::register_new_job(st.app.engine, std::move(request));
  if (!registered) co_return wendrill_core::fail(api_error_from_core(registered.error()));
  const std::optional<std::string> refused = co_await store_now(st, registered->id);
  if (refused) {
    (void)co_await wendrill_core::remove_job(st.app.engine, registered->id);
    co_return wendrill_core::fail(ApiError{*refused, 500});
  }
  auto started = wendrill_core::start_new_job(st.app.engine, registered->id);
  if (!started) co_return wendrill_core::fail(api_error_from_core(started.error()));
  co_return std::move(*started);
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
  auto removed = co_await wendrill_core::remove_job(st.app.engine, *req.id);
  if (removed) {
    Store store = st.app.store;
    wendrill_core::Uuid id = *req.id;
    // The row goes before the file: a crash in between leaves a file without a job, never
    // a stored job without its file. A row the store keeps keeps its file too.
    auto work = [store, id]() -> std::optional<std::string> {
      auto deleted = delete_job_row(store, id);
      if (!deleted) return deleted.error().message;
      return std::nullopt;
    };
    std::optional<std::string> kept = co_await wendrill_core::run_blocking(st.app.engine.runtime(), std::move(work));
    // The store failed between the check and the delete: the row stays, and the answer says so.
    if (kept) co_return api_error_response(ApiError{*kept, 500});
    if (req.delete_file) co_await wendrill_core::delete_job_files(st.app.engine, *removed);
  }
  co_return into_api_response(removed);
}

asio::awaitable<ApiResponse> refresh_download(ApiState st, ApiRequest req) {
  auto body = read_body<RefreshBody>(req.body, refresh_body_from_json);
  if (!body) co_return std::move(body.error());
  std::optional<wendrill_core::HeaderList> headers;
  if (body->referer && body->referer->starts_with("http")) {
    if (auto checked = wendrill_core::check_header("Referer", *body->referer); !checked)
      co_return api_error_response(api_error_from_core(checked.error()));
    headers = wendrill_core::HeaderList{{"Referer", *body->referer}};
  }
  auto refreshed = co_await wendrill_core::refresh_link(st.app.engine, *req.id, body->url, std::move(headers));
  if (refreshed) (void)co_await store_now(st, refreshed->id);
  co_return into_api_response(refreshed);
}

}  // namespace wendrill
