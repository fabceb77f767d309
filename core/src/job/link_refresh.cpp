#include "job/link_refresh.h"

#include "engine/file_naming.h"
#include "http/header_check.h"
#include "http/link_password.h"
#include "job/job_ops.h"
#include "hls/stream_requests.h"
#include "http/reason_phrase.h"
#include "http/url.h"
#include "runtime/blocking_call.h"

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

// The fresh link's file: the answer to a request for its first byte (the size is the
// Content-Range total of a 206, the Content-Length of a whole body), and when that gives
// no size, the Content-Length of a HEAD answer. Each waits at most the stall time for its
// answer's head: a silent server fails the refresh with Http "probe timed out".
asio::awaitable<CoreResult<ResponseInfo>> probe_fresh_file(const Engine& engine, const std::string& url,
                                                           const HeaderList& headers) {
  HttpRequest get;
  get.url = url;
  get.range = "bytes=0-0";
  for (const auto& [name, value] : headers) get.headers.emplace_back(name, value);
  const auto limit = engine.config().chunk_stall_timeout;
  auto sent = co_await engine.client().send_within(std::move(get), limit);
  if (!sent) co_return fail(CoreError::http("probe timed out"));
  auto answer = std::move(*sent);
  if (!answer) co_return fail(std::move(answer).error());
  const int status = answer->status();
  if (is_refused_status(status)) co_return fail(CoreError::expired(static_cast<std::uint16_t>(status)));
  ResponseInfo info;
  if (status == 206) {
    info = read_response_headers(answer->headers(), std::nullopt);
    info.total_bytes = content_range_total(header_text(answer->headers(), "Content-Range"));
    info.accept_ranges = true;
  } else if (status == 416 && content_range_total(header_text(answer->headers(), "Content-Range")) == 0u) {
    info.total_bytes = 0;  // no first byte: an empty file
  } else if (status >= 200 && status <= 299) {
    info = read_response_headers(answer->headers(), std::nullopt);
  } else {
    co_return fail(CoreError::other("probe failed with status " + status_text(status)));
  }
  if (info.total_bytes) co_return info;
  HttpRequest head;
  head.method = HttpMethod::Head;
  head.url = url;
  for (const auto& [name, value] : headers) head.headers.emplace_back(name, value);
  auto headed = co_await engine.client().send_within(std::move(head), limit);
  if (headed && *headed && (*headed)->status() >= 200 && (*headed)->status() <= 299) {
    info.total_bytes = read_response_headers((*headed)->headers(), std::nullopt).total_bytes;
  }
  co_return info;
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
    auto allowed = check_request_headers(*headers);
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
  std::optional<ServedFile> served;

  if (kind == JobKind::Hls) {
    auto checked = co_await check_stream_link(engine, fresh, use, segments_total);
    if (!checked) co_return fail(std::move(checked).error());
  } else {
    auto probed = co_await probe_fresh_file(engine, fresh.str(), use);
    if (!probed) co_return fail(std::move(probed).error());
    // A size that cannot be read cannot show the same file either.
    if (total && probed->total_bytes != total) co_return fail(CoreError::other(kDifferentFileText));
    // The bytes held go on from the fresh link's file, which its size vouched for.
    served = ServedFile{probed->validators, probed->total_bytes};
  }

  SplitLink link = split_link_password(fresh.str());
  if (const auto& vault = engine.config().secrets) {
    auto keep = [vault, id, password = link.password] {
      if (password) return vault->keep(id, *password);
      vault->forget(id);
      return true;
    };
    (void)co_await blocking_call(engine.runtime(), std::move(keep));
  }
  // Under the entry's lock, as the change is made.
  auto write_link = [&](DownloadJob& j) {
    if (served) j.served = served;
    j.url = std::move(link.shown);
    j.headers = std::move(use);
    entry->link_password = std::move(link.password);
  };
  co_return resume_with_fresh_link(engine, id, write_link);
}

}  // namespace wendrill_core
