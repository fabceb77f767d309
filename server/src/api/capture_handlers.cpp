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
  for (const auto& job : wendrill_core::list_jobs(engine)) {
    if (job.created_at >= since && job.url == link) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<ApiResult<std::string>> handle_capture(ApiState st, CaptureBody body) {
  std::optional<std::string> filename;
  if (!absent_or_blank(body.filename)) {
    filename = body.filename;
  } else if (!absent_or_blank(body.title)) {
    filename = body.title;
  }
  // Values that would travel on as request headers are checked first.
  if (is_web_address(body.referrer)) {
    if (auto c = wendrill_core::check_header("Referer", *body.referrer); !c)
      co_return wendrill_core::fail(api_error_from_core(c.error()));
  }
  if (!absent_or_blank(body.user_agent)) {
    if (auto c = wendrill_core::check_header("User-Agent", *body.user_agent); !c)
      co_return wendrill_core::fail(api_error_from_core(c.error()));
  }

  if (auto in_window = refused_by_burst_guard(*st.app.capture_times)) {
    wendrill_core::logger("wendrill::api")
        ->warn(wendrill_core::with_fields("rejecting capture burst (possible download-history replay)", "url",
                                          wendrill_core::url_for_log(body.url), "in_window", *in_window));
    co_return wendrill_core::fail(
        ApiError{"too many captures in one second; ignored as a possible download-history replay", 429});
  }

  // What the browser sent along goes with the job, whichever road the capture takes.
  std::vector<wendrill_core::HeaderPair> headers;
  if (is_web_address(body.referrer)) headers.push_back({"Referer", *body.referrer});
  if (!absent_or_blank(body.user_agent)) headers.push_back({"User-Agent", *body.user_agent});
  const std::optional<std::string> page_url = body.page_url ? body.page_url : body.referrer;
  std::optional<wendrill_core::JobKind> kind;
  if (body.kind == "file") kind = wendrill_core::JobKind::File;
  if (body.kind == "hls") kind = wendrill_core::JobKind::Hls;

  const AppSettings settings = st.app.settings->read();
  if (!settings.prompt_save_location) {
    wendrill_core::NewDownload request;
    request.url = body.url;
    request.filename = filename;
    request.headers = std::move(headers);
    request.page_url = page_url;
    request.kind = kind;
    auto job = co_await add_job(st, std::move(request));
    if (!job) co_return wendrill_core::fail(std::move(job.error()));
    bool child = settings.show_download_dialog && st.effects.launch_self({"--download", job->id.to_string()});
    if (!child) st.effects.show_main_window();
    nlohmann::json reply{
        {"job", nlohmann::json::parse(wendrill_core::write_job_json(*job))}, {"ok", true}, {"pending", false}};
    co_return reply.dump();
  }

  // The user is asked first, but what they choose could not be stored: the capture is
  // refused as the add would be, not answered as pending.
  if (auto refused = co_await store_refusal(st.app.engine, st.app.store))
    co_return wendrill_core::fail(api_error_from(*refused));

  if (settings.show_download_dialog) {
    // A password in the link stays out of the window's argv, which every user can read.
    const wendrill_core::SplitLink link = wendrill_core::split_link_password(body.url);
    std::vector<std::string> args{"--new", link.shown};
    if (filename) args.insert(args.end(), {"--filename", *filename});
    if (is_web_address(body.referrer)) args.insert(args.end(), {"--referer", *body.referrer});
    if (is_web_address(body.page_url)) args.insert(args.end(), {"--page", *body.page_url});
    // Only a kind word the job request takes: any other text would make the window's
    // Start fail; without one the link decides.
    if (kind) args.insert(args.end(), {"--kind", *body.kind});
    if (!absent_or_blank(body.user_agent)) args.insert(args.end(), {"--agent", *body.user_agent});
    // A window that fails before it posted the download (no display, a crash)
    // hands the capture to the main window, so it is never lost.
    auto on_failure = [st, capture = PendingCapture{body.url, filename, headers, page_url, kind},
                       since = wendrill_core::unix_now()] {
      if (!created_since(st.app.engine, capture.url, since)) queue_for_main_window(st, capture);
    };
    if (st.effects.launch_capture_window &&
        st.effects.launch_capture_window(args, link.password, std::move(on_failure))) {
      co_return pending_reply();
    }
  }
  queue_for_main_window(st, PendingCapture{body.url, filename, std::move(headers), page_url, kind});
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
