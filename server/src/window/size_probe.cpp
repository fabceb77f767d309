/*
 * Finds out how big the file behind a typed link is and words the finding for display. Each frame,
 * start_size_probe lets size_probe_step judge the link and, when one is due, gets a ProbeRun from
 * the starter; take_size_probe later moves the finding into the tracker's shown value. The
 * requests run in a coroutine on a runtime worker, and a promise and future carry its finding back
 * to the form's thread. Dropping or replacing a ProbeRun calls its stop function, so an older
 * link's finding cannot reach shown.
 */
#include "window/size_probe.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "base/ascii.h"
#include "base/white_space.h"
#include "engine/file_naming.h"
#include "engine/link_probe.h"
#include "http/client.h"
#include "widgets/format.h"
#include "window/window_session.h"

namespace wendrill {
namespace {

namespace asio = boost::asio;
namespace wc = wendrill_core;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = std::chrono::milliseconds(500);

bool starts_with_web_scheme(std::string_view link) {
  return link.starts_with("http://") || link.starts_with("https://");
}

// A stream by name: the link's path part (before "?" or "#") names a playlist.
bool names_a_playlist(std::string_view link) {
  return wc::path_names_a_playlist(link.substr(0, std::min(link.find_first_of("?#"), link.size())));
}

// Digits with at most one leading plus sign, within 64 bits: the probe's numbers, a little
// more lenient than the engine's plain decimals.
std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  // Only one plus goes: "++5" then fails the digit check, and a lone "+" is left empty and reads
  // as no number.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value past 64 bits, such as 18446744073709551616, sets ec and reads as no number instead of
  // wrapping.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> content_length(const wc::HttpResponse& r) {
  const auto v = r.headers().get("Content-Length");
  if (!v) return std::nullopt;
  return read_unsigned(wc::trim_white_space(*v));
}

std::optional<std::uint64_t> content_range_total(const wc::HttpResponse& r) {
  const auto v = wc::header_text(r.headers(), "Content-Range");
  if (!v) return std::nullopt;
  const auto total = wc::content_range_total_text(*v);
  if (!total) return std::nullopt;
  return read_unsigned(wc::trim_white_space(*total));
}

bool stream_type(const wc::HttpResponse& r) {
  const auto type = wc::header_text(r.headers(), "Content-Type");
  return type && wc::is_playlist_type(*type);
}

// A HEAD answer will do when it names a stream or a size; else the one-byte GET is asked.
bool head_tells(const wc::HttpResponse& r) {
  if (stream_type(r)) return true;
  const auto len = content_length(r);
  // A length of 0 counts as no answer, so the GET still gets its chance.
  return len && *len > 0;
}

bool names_a_user_agent(const ProbeHeaders& headers) {
  return std::any_of(headers.begin(), headers.end(),
                     [](const auto& h) { return wc::equals_ascii_nocase(h.first, "User-Agent"); });
}

}  // namespace

// A moved-from std::function may still hold its target; the exchange makes sure the source's
// destructor stops nothing.
ProbeRun::ProbeRun(ProbeRun&& other) noexcept
    : finding_(std::move(other.finding_)), stop_(std::exchange(other.stop_, nullptr)) {}

ProbeRun& ProbeRun::operator=(ProbeRun&& other) noexcept {
  if (this != &other) {
    // The run being replaced is stopped before its stop function is overwritten. The self-check
    // above keeps a self-move from stopping its own task.
    stop();
    finding_ = std::move(other.finding_);
    stop_ = std::exchange(other.stop_, nullptr);
  }
  return *this;
}

ProbeRun::~ProbeRun() { stop(); }

void ProbeRun::stop() {
  // stop_ is emptied before the call, so a task is asked to stop at most once.
  if (stop_) std::exchange(stop_, nullptr)();
}

bool ProbeRun::ended() const {
  // wait_for needs a valid future, hence the order of the two tests. A run already taken or moved
  // from counts as ended.
  return !finding_.valid() || finding_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::optional<SizeProbe> ProbeRun::take() {
  if (!ended()) return std::nullopt;
  stop_ = nullptr;  // nothing left to stop
  if (!finding_.valid()) return size_probe::Unknown{};
  try {
    // get() cannot block here, since ended() saw the future ready. It throws when the promise was
    // destroyed without a value, as after an abort.
    return finding_.get();
  } catch (...) {
    return size_probe::Unknown{};  // the task went without setting one
  }
}

ProbeRun probe_answered(SizeProbe finding) {
  std::promise<SizeProbe> p;
  p.set_value(std::move(finding));
  return ProbeRun(p.get_future(), nullptr);
}

ProbeStep size_probe_step(SizeProbeTracker& tracker, std::string_view link_text, Clock::time_point now) {
  const std::string_view link = wc::trim_white_space(link_text);
  if (link == tracker.probed_url) return {};
  if (!tracker.changed_at) tracker.changed_at = now;
  // Exactly 500 ms still waits; 501 ms goes on.
  if (now - *tracker.changed_at <= kSettle) return {ProbeStep::Kind::Wait, {}};
  tracker.changed_at.reset();
  // Recorded for Clear as well as Start, so the next frame with the same link returns Nothing and
  // neither is repeated.
  tracker.probed_url = std::string(link);
  if (starts_with_web_scheme(link)) return {ProbeStep::Kind::Start, std::string(link)};
  return {ProbeStep::Kind::Clear, {}};
}

void start_size_probe(SizeProbeTracker& tracker, const ProbeStarter& start, std::string_view link_text,
                      ProbeHeaders headers, Clock::time_point now) {
  ProbeStep step = size_probe_step(tracker, link_text, now);
  switch (step.kind) {
    case ProbeStep::Kind::Nothing:
    case ProbeStep::Kind::Wait: return;
    case ProbeStep::Kind::Clear:
      tracker.running.reset();
      tracker.shown = size_probe::Idle{};
      return;
    case ProbeStep::Kind::Start: break;
  }
  tracker.running.reset();  // an older link's probe stops here
  if (names_a_playlist(step.link)) {
    // running stays empty here, so take_size_probe has nothing to put over Stream.
    tracker.shown = size_probe::Stream{};
    return;
  }
  tracker.shown = size_probe::Checking{};
  tracker.running.emplace(start(std::move(step.link), std::move(headers)));
}

bool take_size_probe(SizeProbeTracker& tracker) {
  if (!tracker.running) return false;
  std::optional<SizeProbe> finding = tracker.running->take();
  // Not ended yet: the run stays in place and shown keeps saying Checking.
  if (!finding) return false;
  tracker.running.reset();
  tracker.shown = std::move(*finding);
  return true;
}

asio::awaitable<SizeProbe> probe_link_size(wc::HttpClient client, std::string link, ProbeHeaders headers,
                                           std::chrono::milliseconds per_request) {
  if (names_a_playlist(link)) co_return size_probe::Stream{};
  wc::HeaderList list;
  // The engine's client says it is the engine; the probe names itself, unless the form
  // sends a user agent of its own.
  if (!names_a_user_agent(headers)) list.push_back({"User-Agent", wc::kSizeProbeUserAgent});
  for (auto& [name, value] : headers) list.push_back({std::move(name), std::move(value)});
  auto asked =
      co_await wc::ask_about_link(std::move(client), std::move(link), std::move(list), head_tells, per_request);
  if (!asked) co_return size_probe::Unknown{};
  const wc::HttpResponse& res = asked->response;
  if (!asked->ranged) {
    if (stream_type(res)) co_return size_probe::Stream{};
    // The dereference relies on head_tells having accepted this answer: if it is no stream, it has
    // a length above 0.
    co_return size_probe::Known{*content_length(res)};
  }
  // One byte: a ranged answer names the total in Content-Range.
  if (const auto total = content_range_total(res)) co_return size_probe::Known{*total};
  if (res.status() >= 200 && res.status() <= 299) {
    // Without a total, a length of 1 may be just the byte asked for and proves nothing. From 2 up
    // the server sent more than that, so the length is taken as the file's: 5000 gives
    // Known{5000}. The status test keeps an error page's length out.
    if (const auto len = content_length(res); len && *len >= 2) co_return size_probe::Known{*len};
  }
  co_return size_probe::Unknown{};
}

namespace {

asio::awaitable<void> run_probe(wc::HttpClient client, std::string link, ProbeHeaders headers,
                                std::shared_ptr<std::promise<SizeProbe>> done, std::function<void()> repaint) {
  SizeProbe finding = size_probe::Unknown{};
  try {
    finding = co_await probe_link_size(std::move(client), std::move(link), std::move(headers));
  } catch (...) {
    // An abort ends the task here, before anyone is told; any other failure means the
    // size stays unknown.
    if (wc::is_abort(std::current_exception())) throw;
  }
  // Set before the repaint, so the frame it wakes finds the future ready.
  done->set_value(std::move(finding));
  if (repaint) repaint();
}

}  // namespace

ProbeRun start_probe_task(const ProbeSpawn& spawn, wc::HttpClient client, std::string link, ProbeHeaders headers,
                          std::function<void()> repaint) {
  auto done = std::make_shared<std::promise<SizeProbe>>();
  // The future is taken first because done is moved into the task below. From then on the task's
  // coroutine owns the promise, and ending it early breaks the promise, which take() reports as
  // Unknown.
  std::future<SizeProbe> finding = done->get_future();
  std::function<void()> stop =
      spawn(run_probe(std::move(client), std::move(link), std::move(headers), std::move(done), std::move(repaint)));
  return ProbeRun(std::move(finding), std::move(stop));
}

SizeProbeRuntime::~SizeProbeRuntime() {
  // Runs before any member is destroyed, so the runtime is still there while the aborted tasks
  // wind up. Without a runtime no task was ever spawned.
  if (runtime_) tasks_.close_and_join();
}

ProbeStarter SizeProbeRuntime::starter() {
  return [this](std::string link, ProbeHeaders headers) { return start(std::move(link), std::move(headers)); };
}

ProbeRun SizeProbeRuntime::start(std::string link, ProbeHeaders headers) {
  if (!client_) {
    wc::ClientOptions options;
    options.own_api = own_api_;
    auto built = wc::HttpClient::build(options);
    // client_ stays empty after a failed build, so the next probe tries to build it again.
    if (!built) return probe_answered(size_probe::Unknown{});
    client_.emplace(std::move(*built));
  }
  // A download window probes a link at a time: one worker, and one blocking thread that
  // nothing here uses.
  if (!runtime_) runtime_.emplace(wc::RuntimeOptions{1, 1});
  const wc::RuntimeHandle rt = runtime_->handle();
  auto spawn = [this, rt](asio::awaitable<void> body) -> std::function<void()> {
    const wc::TaskHandle<void> task = tasks_.spawn(rt, std::move(body));
    // The weak pointer does not prolong alive_, so a ProbeRun that outlives this object finds it
    // expired and leaves the task alone.
    return [task, alive = std::weak_ptr<const bool>(alive_)] {
      if (!alive.expired()) task.abort();
    };
  };
  // The client is passed as a copy, which leaves client_ in place for the next probe.
  return start_probe_task(spawn, *client_, std::move(link), std::move(headers), [] { ui::request_repaint(); });
}

std::string size_probe_text(const SizeProbe& probe) {
  struct Text {
    std::string operator()(const size_probe::Idle&) const { return ""; }
    std::string operator()(const size_probe::Checking&) const { return "Checking size..."; }
    std::string operator()(const size_probe::Known& k) const { return "Size: " + format_size(k.size); }
    std::string operator()(const size_probe::Stream&) const {
      return "Video stream: the size is shown once the download starts";
    }
    std::string operator()(const size_probe::Unknown&) const { return "The server does not say how big this file is"; }
  };
  // Text needs an overload for each alternative of SizeProbe; one added without it fails to
  // compile.
  return std::visit(Text{}, probe);
}

std::string size_probe_text(const SizeProbeTracker& tracker) { return size_probe_text(tracker.shown); }

}  // namespace wendrill
