#include "job/link_refresh.h"

#include "engine/job_headers.h"
#include "job/job_ops.h"
#include "hls/stream_requests.h"
#include "http/url.h"

namespace wendrill_core {

namespace asio = boost::asio;

namespace {

// The fresh link must lead to a finished video with as many segments as the job has.
asio::awaitable<CoreResult<void>> check_stream_link(const Engine& engine, const Url& url, const HeaderList& headers,
                                                    std::uint64_t segments_total) {
  auto tracks = co_await resolve_stream_tracks(engine.client(), url, headers, engine.config().chunk_stall_timeout);
  if (!tracks) co_return fail(std::move(tracks).error());
  if (segments_total != 0 && count_segments(*tracks) != segments_total) {
    co_return fail(CoreError::other(kDifferentVideoText));
  }
  co_return CoreResult<void>{};
}

}  // namespace

asio::awaitable<CoreResult<DownloadJob>> refresh_link(Engine engine, Uuid id, std::string url,
                                                      std::optional<HeaderList> headers) {
  auto found = find_job_entry(engine, id);
  if (!found) co_return fail(std::move(found).error());
  JobEntryPtr entry = std::move(*found);
  auto parsed = Url::parse(url);
  if (!parsed) co_return fail(std::move(parsed).error());
  const Url fresh = std::move(*parsed);
  if (headers) {
    auto allowed = check_job_headers(*headers);
    if (!allowed) co_return fail(std::move(allowed).error());
  }

  JobKind kind;
  std::optional<std::uint64_t> total;
  std::uint64_t segments_total = 0;
  HeaderList job_headers;
  {
    std::lock_guard lock(entry->mutex);
    kind = entry->job.kind;
    total = entry->job.total_bytes;
    segments_total = entry->job.segments_total;
    job_headers = entry->job.headers;
  }
  HeaderList use = (headers && !headers->empty()) ? std::move(*headers) : std::move(job_headers);

  if (kind == JobKind::Hls) {
    auto checked = co_await check_stream_link(engine, fresh, use, segments_total);
    if (!checked) co_return fail(std::move(checked).error());
  } else {
    auto probed = co_await probe_link(engine.client(), fresh.str(), use, engine.config().chunk_stall_timeout);
    if (!probed) co_return fail(std::move(probed).error());
    if (total && probed->total_bytes && *total != *probed->total_bytes) {
      co_return fail(CoreError::other(kDifferentFileText));
    }
  }

  {
    std::lock_guard lock(entry->mutex);
    entry->job.url = fresh.str();
    entry->job.headers = std::move(use);
    entry->job.link_expired = false;
    entry->job.error = std::nullopt;
    entry->job.updated_at = unix_now();
  }
  co_return resume_job(engine, id);
}

}  // namespace wendrill_core
