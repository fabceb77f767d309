#include "window/size_probe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <charconv>
#include <thread>

#include "base/white_space.h"
#include "engine/file_naming.h"
#include "engine/link_probe.h"
#include "http/client.h"
#include "widgets/format.h"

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
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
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
  return len && *len > 0;
}

asio::awaitable<SizeProbe> ask_server(wc::HttpClient client, std::string link, ProbeHeaders headers,
                                      std::chrono::milliseconds limit) {
  wc::HeaderList list;
  for (auto& [name, value] : headers) list.push_back({std::move(name), std::move(value)});
  auto asked = co_await wc::ask_about_link(std::move(client), std::move(link), std::move(list), head_tells, limit);
  if (!asked) co_return size_probe::Unknown{};
  const wc::HttpResponse& res = asked->response;
  if (!asked->ranged) {
    if (stream_type(res)) co_return size_probe::Stream{};
    co_return size_probe::Known{*content_length(res)};
  }
  // One byte: a ranged answer names the total in Content-Range.
  if (const auto total = content_range_total(res)) co_return size_probe::Known{*total};
  if (res.status() >= 200 && res.status() <= 299) {
    if (const auto len = content_length(res); len && *len >= 2) co_return size_probe::Known{*len};
  }
  co_return size_probe::Unknown{};
}

}  // namespace

SizeProbe SizeProbeSlot::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

std::uint64_t SizeProbeSlot::begin(SizeProbe v) {
  std::lock_guard lock(mutex_);
  value_ = std::move(v);
  return ++generation_;
}

bool SizeProbeSlot::finish(std::uint64_t generation, SizeProbe finding) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return false;
  value_ = std::move(finding);
  return true;
}

ProbeStep size_probe_step(SizeProbeTracker& tracker, std::string_view link_text, Clock::time_point now) {
  const std::string_view link = wc::trim_white_space(link_text);
  if (link == tracker.probed_url) return {};
  if (!tracker.changed_at) tracker.changed_at = now;
  if (now - *tracker.changed_at <= kSettle) return {ProbeStep::Kind::Wait, {}};
  tracker.changed_at.reset();
  tracker.probed_url = std::string(link);
  if (starts_with_web_scheme(link)) return {ProbeStep::Kind::Start, std::string(link)};
  return {ProbeStep::Kind::Clear, {}};
}

void start_size_probe(SizeProbeTracker& tracker, const ProbeRepaint& repaint, std::string_view link_text,
                      ProbeHeaders headers, Clock::time_point now) {
  ProbeStep step = size_probe_step(tracker, link_text, now);
  switch (step.kind) {
    case ProbeStep::Kind::Nothing: return;
    case ProbeStep::Kind::Wait:
      if (repaint.soon) repaint.soon();
      return;
    case ProbeStep::Kind::Clear: tracker.slot->begin(size_probe::Idle{}); return;
    case ProbeStep::Kind::Start: break;
  }
  const std::uint64_t generation = tracker.slot->begin(size_probe::Checking{});
  std::thread(probe_link_size, std::move(step.link), std::move(headers), tracker.slot, generation, repaint.now)
      .detach();
}

SizeProbe probe_link_size_now(const std::string& link, const ProbeHeaders& headers,
                              std::chrono::milliseconds per_request) {
  if (names_a_playlist(link)) return size_probe::Stream{};
  wc::ClientOptions options;
  options.user_agent = wc::kSizeProbeUserAgent;
  auto client = wc::HttpClient::build(std::move(options));
  if (!client) return size_probe::Unknown{};
  asio::io_context io;
  SizeProbe finding = size_probe::Unknown{};
  asio::co_spawn(io, ask_server(std::move(*client), link, headers, per_request),
                 [&](std::exception_ptr e, SizeProbe r) {
                   if (!e) finding = std::move(r);
                 });
  io.run();
  return finding;
}

void probe_link_size(std::string link, ProbeHeaders headers, std::shared_ptr<SizeProbeSlot> slot,
                     std::uint64_t generation, std::function<void()> repaint) {
  SizeProbe finding = size_probe::Unknown{};
  try {
    finding = probe_link_size_now(link, headers);
  } catch (...) {
    // A failure of any kind means the size stays unknown.
  }
  if (slot->finish(generation, std::move(finding)) && repaint) repaint();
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
  return std::visit(Text{}, probe);
}

std::string size_probe_text(const SizeProbeSlot& slot) { return size_probe_text(slot.get()); }

}  // namespace wendrill
