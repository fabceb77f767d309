#include <mutex>

#include <nlohmann/json.hpp>

#include "api/handlers.h"
#include "base/log.h"
#include "base/unix_time.h"
#include "base/white_space.h"
#include "http/header_check.h"
#include "http/link_password.h"
#include "http/url.h"

namespace wendrill {

namespace asio = boost::asio;

namespace {

constexpr auto kBurstWindow = std::chrono::seconds(1);
constexpr std::size_t kBurstLimit = 5;

bool absent_or_blank(const std::optional<std::string>& s) { return !s || wendrill_core::is_blank(*s); }
bool is_web_address(const std::optional<std::string>& s) { return s && s->starts_with("http"); }

// Counts the capture when fewer than five passed within the last second; the number
// still in the window when it is refused.
std::optional<std::size_t> refused_by_burst_guard(CaptureTimes& guard) {
  std::lock_guard lock(guard.mutex);
  auto& q = guard.times;
  const auto now = std::chrono::steady_clock::now();
  while (!q.empty() && now - q.front() > kBurstWindow) q.pop_front();
  if (q.size() >= kBurstLimit) return q.size();
  q.push_back(now);
  return std::nullopt;
}

std::string pending_reply() { return nlohmann::json{{"ok", true}, {"pending", true}}.dump(); }

void queue_for_main_window(const ApiState& st, PendingCapture capture) {
  {
    std::lock_guard lock(st.app.pending_captures->mutex);
    st.app.pending_captures->queue.push_back(std::move(capture));
  }
  st.effects.show_main_window();
}

// Whether a job for the link was created at or after `since` (Unix seconds):
// the window posted it before it failed.
bool created_since(const wendrill_core::Engine& engine, std::string_view url, std::int64_t since) {
  // Jobs keep their links without a password.
  const std::string link = wendrill_core::split_link_password(wendrill_core::trim_white_space(url)).shown;
  bool found = false;
  engine.jobs().for_each([&](const wendrill_core::JobEntryPtr& e) {
    std::lock_guard lock(e->mutex);
    if (e->job.created_at >= since && e->job.url == link) found = true;
  });
  return found;
}

// Values that would travel on as request headers are checked before anything is done.
std::optional<ApiError> header_refusal(const CaptureBody& body) {
  if (is_web_address(body.referrer)) {
    if (auto c = wendrill_core::check_header("Referer", *body.referrer); !c) return api_error_from_core(c.error());
  }
  if (!absent_or_blank(body.user_agent)) {
    if (auto c = wendrill_core::check_header("User-Agent", *body.user_agent); !c) return api_error_from_core(c.error());
  }
  return std::nullopt;
}

// The download a capture asks for. What the browser sent along goes with the job, whichever
// road the capture takes.
PendingCapture capture_of(const CaptureBody& body) {
  PendingCapture capture{body.url, std::nullopt};
  if (!absent_or_blank(body.filename)) {
    capture.filename = body.filename;
  } else if (!absent_or_blank(body.title)) {
    capture.filename = body.title;
  }
  if (is_web_address(body.referrer)) capture.headers.push_back({"Referer", *body.referrer});
  if (!absent_or_blank(body.user_agent)) capture.headers.push_back({"User-Agent", *body.user_agent});
  capture.page_url = body.page_url ? body.page_url : body.referrer;
  if (body.kind == "file") capture.kind = wendrill_core::JobKind::File;
  if (body.kind == "hls") capture.kind = wendrill_core::JobKind::Hls;
  return capture;
}

// Adds the job at once; a download window shows it when the settings ask for one, the main
// window otherwise.
asio::awaitable<ApiResult<std::string>> add_now(const ApiState& st, PendingCapture capture, bool download_window) {
  wendrill_core::NewDownload request;
  request.url = std::move(capture.url);
  request.filename = std::move(capture.filename);
  request.headers = std::move(capture.headers);
  request.page_url = std::move(capture.page_url);
  request.kind = capture.kind;
  auto job = co_await add_job(st, std::move(request));
  if (!job) co_return wendrill_core::fail(std::move(job.error()));
  bool child = download_window && st.effects.launch_self({"--download", job->id.to_string()});
  if (!child) st.effects.show_main_window();
  nlohmann::json reply{
      {"job", nlohmann::json::parse(wendrill_core::write_job_json(*job))}, {"ok", true}, {"pending", false}};
  co_return reply.dump();
}

// Asks the user in a window of its own; whether one was started. A window that fails before
// it posted the download (no display, a crash) hands the capture to the main window, so it
// is never lost.
bool ask_in_capture_window(const ApiState& st, const CaptureBody& body, const PendingCapture& capture) {
  if (!st.effects.launch_capture_window) return false;
  // A password in the link stays out of the window's argv, which every user can read.
  const wendrill_core::SplitLink link = wendrill_core::split_link_password(body.url);
  std::vector<std::string> args{"--new", link.shown};
  if (capture.filename) args.insert(args.end(), {"--filename", *capture.filename});
  if (is_web_address(body.referrer)) args.insert(args.end(), {"--referer", *body.referrer});
  if (is_web_address(body.page_url)) args.insert(args.end(), {"--page", *body.page_url});
  // Only a kind word the job request takes: any other text would make the window's
  // Start fail; without one the link decides.
  if (capture.kind) args.insert(args.end(), {"--kind", *body.kind});
  if (!absent_or_blank(body.user_agent)) args.insert(args.end(), {"--agent", *body.user_agent});
  auto on_failure = [st, capture, since = wendrill_core::unix_now()] {
    if (!created_since(st.app.engine, capture.url, since)) queue_for_main_window(st, capture);
  };
  return st.effects.launch_capture_window(args, link.password, std::move(on_failure));
}

}  // namespace

asio::awaitable<ApiResult<std::string>> handle_capture(ApiState st, CaptureBody body) {
  if (auto refusal = header_refusal(body)) co_return wendrill_core::fail(std::move(*refusal));
  if (auto in_window = refused_by_burst_guard(*st.app.capture_times)) {
    wendrill_core::logger("wendrill::api")
        ->warn(wendrill_core::with_fields("rejecting capture burst (possible download-history replay)", "url",
                                          wendrill_core::url_for_log(body.url), "in_window", *in_window));
    co_return wendrill_core::fail(
        ApiError{"too many captures in one second; ignored as a possible download-history replay", 429});
  }
  PendingCapture capture = capture_of(body);

  const AppSettings settings = st.app.settings->read();
  if (!settings.prompt_save_location) co_return co_await add_now(st, std::move(capture), settings.show_download_dialog);

  // The user is asked first, but what they choose could not be stored: the capture is
  // refused as the add would be, not answered as pending.
  if (auto refused = co_await store_refusal(st.app.engine, st.app.store))
    co_return wendrill_core::fail(api_error_from(*refused));

  if (settings.show_download_dialog && ask_in_capture_window(st, body, capture)) co_return pending_reply();
  queue_for_main_window(st, std::move(capture));
  co_return pending_reply();
}

asio::awaitable<ApiResponse> capture(ApiState st, ApiRequest req) {
  auto body = read_body<CaptureBody>(req.body, capture_body_from_json);
  if (!body) co_return std::move(body.error());
  auto reply = co_await handle_capture(st, std::move(*body));
  if (!reply) co_return api_error_response(reply.error());
  co_return json_response(std::move(*reply));
}

asio::awaitable<ApiResponse> show_window(ApiState st, ApiRequest) {
  st.effects.show_main_window();
  co_return json_response("{\"ok\":true}");
}

}  // namespace wendrill
