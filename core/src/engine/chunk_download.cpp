#include "engine/chunk_download.h"

#include "engine/file_naming.h"

#include "engine/link_probe.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "base/ascii.h"
#include "base/log.h"
#include "engine/chunk_plan.h"
#include "http/reason_phrase.h"
#include "runtime/timer.h"

namespace wendrill_core {

namespace asio = boost::asio;

namespace {

CoreResult<void> file_changed() { return fail(CoreError::other(std::string(kFileChangedText))); }

// The request for what is still missing of the range, from byte `from`; `ranged` asks
// for it with a Range (else the whole body from byte 0), `if_range` only if it is the file
// the bytes here came from.
HttpRequest range_request(const RangeJob& job, const RangeWork& range, std::uint64_t from, bool ranged,
                          const std::optional<std::string>& if_range) {
  HttpRequest req;
  req.method = HttpMethod::Get;
  req.url = job.url;
  req.headers.reserve(job.headers.size() + 1);
  for (const auto& [name, value] : job.headers) {
    if (if_range && to_lower_ascii(name) == "if-range") continue;
    req.headers.emplace_back(name, value);
  }
  if (if_range) req.headers.emplace_back("If-Range", *if_range);
  if (ranged) req.range = fmt::format("bytes={}-{}", from, range.end);
  return req;
}

// Where the answer's body joins the range: how many of its first bytes are already in the
// file, or none when there is nothing for this range to write (another range has the
// whole body). An answer of another file, or of another range, is an error. A 200 whose
// body may become the job's only range makes it so (`range` and `length` change).
CoreResult<std::optional<std::uint64_t>> body_start(const RangeJob& job, RangeWork& range, const HttpResponse& resp,
                                                    std::uint64_t from, bool ranged, bool if_range,
                                                    std::uint64_t& length) {
  const int status = resp.status();
  if (is_refused_status(status)) return fail(CoreError::expired(static_cast<std::uint16_t>(status)));
  if (status < 200 || status > 299) {
    return fail(CoreError::other(fmt::format("chunk {} failed: {}", range.index, status_text(status))));
  }
  // The whole body of a download's only range joins no bytes: its validators may differ
  // from the probe's (servers behind a balancer), its size may not.
  ServedFile known = job.served;
  if (job.book->size() == 1 && range.written == 0) known.validators = {};
  if (shows_other_file(known, status, resp.headers(), if_range)) {
    job.book->note_file_changed();
    return fail(CoreError::other(std::string(kFileChangedText)));
  }
  if (!ranged) return std::optional<std::uint64_t>(range.written);
  if (status == 206) {
    auto cr = resp.headers().get("content-range");
    auto first = cr ? content_range_first(*cr) : std::nullopt;
    if (!first || *first != from) {
      return fail(CoreError::other(fmt::format("chunk {} failed: the answer holds another range", range.index)));
    }
    return std::optional<std::uint64_t>(0);
  }
  if (range.open_ended) return std::optional<std::uint64_t>(range.written);  // the whole resource from its first byte
  if (job.book->covered_by_other(range.slot)) return std::optional<std::uint64_t>();
  if (job.book->take_whole_body(range.slot)) {
    // This body is the whole file: it becomes the job's one open-ended range.
    range.start = 0;
    range.end = job.book->whole_total() - 1;
    range.written = 0;
    range.open_ended = true;
    length = chunk_length(range.start, range.end);
    return std::optional<std::uint64_t>(0);
  }
  return fail(CoreError::other(fmt::format("chunk {} failed: the server ignored the range request", range.index)));
}

// How a body's writing ended: the range complete or the body over; or a whole-body
// takeover by another range covers this one (nothing more to check).
enum class BodyEnd : std::uint8_t { Ended, Covered };

// Writes the body into the range's place, past its first `skip` bytes and never past the
// range's end, until the range is complete or the body ends.
asio::awaitable<CoreResult<BodyEnd>> write_body(const RangeJob& job, RangeWork& range, HttpResponse& resp,
                                                std::uint64_t skip, std::uint64_t length, std::uint64_t& wrote) {
  for (;;) {
    auto piece = co_await resp.read(job.stall_timeout);
    if (piece.timed_out()) co_return fail(CoreError::other(std::string(kStalledText)));
    if (piece.is_end()) break;
    if (job.cancel.borrow()) co_return fail(CoreError::cancelled());
    if (job.book->covered_by_other(range.slot)) co_return BodyEnd::Covered;
    if (job.book->file_changed()) co_return fail(CoreError::other(std::string(kFileChangedText)));
    if (job.pause.borrow()) {
      auto waited = co_await wait_while_paused(job.pause, job.cancel);
      if (!waited) co_return fail(std::move(waited).error());
    }
    if (piece.is_error()) co_return fail(std::move(piece.error));
    std::span<const char> data(piece.data.data(), piece.data.size());
    if (skip > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip, data.size()));
      data = data.subspan(n);
      skip -= n;
    }
    // Never past the range's end: a neighbouring range owns those bytes.
    const std::uint64_t left = length - range.written;
    if (data.size() > left) data = data.first(static_cast<std::size_t>(left));

    // A whole block per write. Under a limit, each portion the limiters grant is written
    // as soon as it is granted, so the bytes keep the limit's pace, and a pause or cancel
    // that came while the limiters held the rest back acts before it is written.
    const bool limited =
        job.job_limiter.current_limit().value_or(0) > 0 || job.engine_limiter.current_limit().value_or(0) > 0;
    while (!data.empty()) {
      const std::uint64_t granted = co_await acquire_portion(job.job_limiter, job.engine_limiter, data.size());
      const auto part = data.first(static_cast<std::size_t>(granted));
      if (limited) {
        if (job.cancel.borrow()) co_return fail(CoreError::cancelled());
        if (job.pause.borrow()) {
          auto waited = co_await wait_while_paused(job.pause, job.cancel);
          if (!waited) co_return fail(std::move(waited).error());
        }
      }
      auto w = job.file->write_at(range.start + range.written, part);
      if (!w) co_return fail(std::move(w).error());
      if (job.link_bytes) job.link_bytes->fetch_add(part.size(), std::memory_order_relaxed);
      range.written += part.size();
      wrote += part.size();
      job.book->add_written(range.slot, part.size());
      data = data.subspan(part.size());
    }
    resp.recycle(std::move(piece.data));
    if (range.written >= length) break;  // the rest of the body, if any, is dropped
  }
  co_return BodyEnd::Ended;
}

// The answer's head within the stall time. A pause while it is awaited drops the request
// (there is no body to hold yet) and asks again once the pause ends; a cancel ends it.
asio::awaitable<CoreResult<HttpResponse>> send_unless_paused(const RangeJob& job, const HttpRequest& request) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto sending = job.client->send_within(request, job.stall_timeout);
    auto stopping = wait_until_stopped(job.pause, job.cancel);
    auto raced = co_await (std::move(sending) || std::move(stopping));
    if (raced.index() == 0) {
      auto sent = std::move(std::get<0>(raced));
      if (!sent) co_return fail(CoreError::other(std::string(kStalledText)));
      co_return std::move(*sent);
    }
    auto waited = co_await wait_while_paused(job.pause, job.cancel);
    if (!waited) co_return fail(std::move(waited).error());
  }
}

// One request for what is still missing of the range; `wrote` counts the bytes it wrote.
asio::awaitable<CoreResult<void>> attempt(const RangeJob& job, RangeWork& range, std::uint64_t& wrote) {
  std::uint64_t length = chunk_length(range.start, range.end);
  const std::uint64_t from = range.start + range.written;
  // An open-ended range of known size on a server with ranges asks only for what is missing.
  const bool ranged = !range.open_ended || (job.supports_range && range.written > 0 && range.end != kUnknownSizeEnd);
  if (ranged && (from < range.start || from > range.end)) co_return CoreResult<void>{};

  // A range of another version of the file must not be joined to the bytes already here.
  const std::optional<std::string> if_range = ranged ? if_range_value(job.served.validators) : std::nullopt;
  auto sent = co_await send_unless_paused(job, range_request(job, range, from, ranged, if_range));
  if (!sent) co_return fail(std::move(sent).error());
  auto skip = body_start(job, range, *sent, from, ranged, if_range.has_value(), length);
  if (!skip) co_return fail(std::move(skip).error());
  if (!*skip) co_return CoreResult<void>{};
  auto written = co_await write_body(job, range, *sent, **skip, length, wrote);
  if (!written) co_return fail(std::move(written).error());
  if (*written == BodyEnd::Covered) co_return CoreResult<void>{};

  if (range.written < length) {
    if (range.open_ended && range.end == kUnknownSizeEnd) {
      range.end = range.written == 0 ? range.start : range.start + range.written - 1;
      co_return CoreResult<void>{};
    }
    co_return fail(CoreError::other("connection closed early"));
  }
  co_return CoreResult<void>{};
}

}  // namespace

asio::awaitable<CoreResult<void>> download_chunk(const RangeJob& job, RangeWork& range) {
  std::uint32_t retries = 0;
  for (;;) {
    if (job.cancel.borrow()) co_return fail(CoreError::cancelled());
    auto waited = co_await wait_while_paused(job.pause, job.cancel);
    if (!waited) co_return waited;
    if (range.written >= chunk_length(range.start, range.end)) co_return CoreResult<void>{};
    if (job.book->covered_by_other(range.slot)) co_return CoreResult<void>{};
    if (job.book->file_changed()) co_return file_changed();

    std::uint64_t wrote = 0;
    auto r = co_await attempt(job, range, wrote);
    if (r) co_return r;
    const auto kind = r.error().kind();
    if (kind == CoreError::Kind::Cancelled || kind == CoreError::Kind::Expired) co_return r;
    if (job.book->file_changed()) co_return r;
    // A link that drops now and then but delivers every time never exhausts the range.
    if (wrote > 0 && job.progress_renews_retries) {
      retries = 0;
    } else if (++retries > job.max_retries) {
      co_return r;
    }
    logger("wendrill_core::engine")
        ->warn(with_fields("chunk retry", "chunk", range.index, "retry", retries, "error", error_message(r.error())));
    co_await sleep_for(kRetryStep * std::max<std::uint32_t>(retries, 1));
  }
}

}  // namespace wendrill_core
