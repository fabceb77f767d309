#include "engine/chunk_download.h"

#include "engine/file_naming.h"

#include "engine/link_probe.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "base/log.h"
#include "engine/chunk_plan.h"
#include "http/reason_phrase.h"
#include "runtime/timer.h"

namespace wendrill_core {

namespace asio = boost::asio;

namespace {

// True when another range's transfer took the whole file over.
bool covered_by_other(const ChunkContext& ctx) {
  return ctx.whole_body && ctx.whole_body->taken() && ctx.whole_body->slot() != ctx.progress_slot;
}

// One request for what is still missing of the range; `wrote` counts the bytes it wrote.
asio::awaitable<CoreResult<void>> attempt(ChunkContext& ctx, std::uint64_t& wrote) {
  std::uint64_t length = chunk_length(ctx.start, ctx.end);
  const std::uint64_t from = ctx.start + ctx.written;
  // An open-ended range of known size on a server with ranges asks only for what is missing.
  const bool ranged = !ctx.open_ended || (ctx.supports_range && ctx.written > 0 && ctx.end != kUnknownSizeEnd);
  if (ranged && (from < ctx.start || from > ctx.end)) co_return CoreResult<void>{};

  HttpRequest req;
  req.method = HttpMethod::Get;
  req.url = ctx.url;
  req.headers.reserve(ctx.headers.size());
  for (const auto& [name, value] : ctx.headers) req.headers.emplace_back(name, value);
  if (ranged) req.range = fmt::format("bytes={}-{}", from, ctx.end);

  auto sent = co_await ctx.client->send(std::move(req));
  if (!sent) co_return fail(std::move(sent).error());
  HttpResponse& resp = *sent;
  const int status = resp.status();
  if (is_refused_status(status)) co_return fail(CoreError::expired(static_cast<std::uint16_t>(status)));
  if (status < 200 || status > 299) {
    co_return fail(CoreError::other(fmt::format("chunk {} failed: {}", ctx.index, status_text(status))));
  }

  // Bytes at the front of the body that are already in the file.
  std::uint64_t skip = 0;
  if (ranged) {
    if (status == 206) {
      auto cr = resp.headers().get("content-range");
      auto first = cr ? content_range_first(*cr) : std::nullopt;
      if (!first || *first != from) {
        co_return fail(CoreError::other(fmt::format("chunk {} failed: the answer holds another range", ctx.index)));
      }
    } else if (ctx.open_ended) {
      skip = ctx.written;  // the whole resource from its first byte
    } else if (covered_by_other(ctx)) {
      co_return CoreResult<void>{};
    } else if (ctx.whole_body && ctx.whole_body->claim(ctx.progress_slot)) {
      // This body is the whole file: it becomes the job's one open-ended range.
      ctx.start = 0;
      ctx.end = ctx.whole_body->total() - 1;
      ctx.written = 0;
      ctx.open_ended = true;
      if (ctx.progress) ctx.progress->set(ctx.progress_slot, 0);
      length = chunk_length(ctx.start, ctx.end);
    } else {
      co_return fail(CoreError::other(fmt::format("chunk {} failed: the server ignored the range request", ctx.index)));
    }
  } else {
    skip = ctx.written;
  }

  for (;;) {
    auto piece = co_await resp.read(ctx.stall_timeout);
    if (piece.timed_out()) co_return fail(CoreError::other("transfer stalled"));
    if (piece.is_end()) break;
    if (ctx.cancel.borrow()) co_return fail(CoreError::cancelled());
    if (covered_by_other(ctx)) co_return CoreResult<void>{};
    if (ctx.pause.borrow()) {
      auto waited = co_await wait_while_paused(ctx.pause, ctx.cancel);
      if (!waited) co_return waited;
    }
    if (piece.is_error()) co_return fail(std::move(piece.error));
    std::span<const char> data(piece.data.data(), piece.data.size());
    if (skip > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip, data.size()));
      data = data.subspan(n);
      skip -= n;
    }
    // Never past the range's end: a neighbouring range owns those bytes.
    const std::uint64_t left = length - ctx.written;
    if (data.size() > left) data = data.first(static_cast<std::size_t>(left));

    // A whole block per write. Under a limit, each portion the limiters grant is written
    // as soon as it is granted, so the bytes keep the limit's pace, and a pause or cancel
    // that came while the limiters held the rest back acts before it is written.
    const bool limited =
        ctx.job_limiter.current_limit().value_or(0) > 0 || ctx.engine_limiter.current_limit().value_or(0) > 0;
    while (!data.empty()) {
      const std::uint64_t granted = co_await acquire_portion(ctx.job_limiter, ctx.engine_limiter, data.size());
      const auto part = data.first(static_cast<std::size_t>(granted));
      if (limited) {
        if (ctx.cancel.borrow()) co_return fail(CoreError::cancelled());
        if (ctx.pause.borrow()) {
          auto waited = co_await wait_while_paused(ctx.pause, ctx.cancel);
          if (!waited) co_return waited;
        }
      }
      auto w = ctx.file->write_at(ctx.start + ctx.written, part);
      if (!w) co_return w;
      if (ctx.link_bytes) ctx.link_bytes->fetch_add(part.size(), std::memory_order_relaxed);
      ctx.written += part.size();
      wrote += part.size();
      if (ctx.progress) ctx.progress->add(ctx.progress_slot, part.size());
      data = data.subspan(part.size());
    }
    resp.recycle(std::move(piece.data));
    if (ctx.written >= length) break;  // the rest of the body, if any, is dropped
  }

  if (ctx.written < length) {
    if (ctx.open_ended && ctx.end == kUnknownSizeEnd) {
      ctx.end = ctx.written == 0 ? ctx.start : ctx.start + ctx.written - 1;
      co_return CoreResult<void>{};
    }
    co_return fail(CoreError::other("connection closed early"));
  }
  co_return CoreResult<void>{};
}

}  // namespace

asio::awaitable<CoreResult<void>> wait_while_paused(WatchReceiver<bool>& pause, WatchReceiver<bool>& cancel) {
  while (pause.borrow()) {
    if (cancel.borrow()) co_return fail(CoreError::cancelled());
    co_await sleep_for(kPausePoll);
  }
  if (cancel.borrow()) co_return fail(CoreError::cancelled());
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<void>> download_chunk(ChunkContext& ctx) {
  std::uint32_t retries = 0;
  for (;;) {
    if (ctx.cancel.borrow()) co_return fail(CoreError::cancelled());
    auto waited = co_await wait_while_paused(ctx.pause, ctx.cancel);
    if (!waited) co_return waited;
    if (ctx.written >= chunk_length(ctx.start, ctx.end)) co_return CoreResult<void>{};
    if (covered_by_other(ctx)) co_return CoreResult<void>{};

    std::uint64_t wrote = 0;
    auto r = co_await attempt(ctx, wrote);
    if (r) co_return r;
    const auto kind = r.error().kind();
    if (kind == CoreError::Kind::Cancelled || kind == CoreError::Kind::Expired) co_return r;
    // A link that drops now and then but delivers every time never exhausts the range.
    if (wrote > 0 && ctx.progress_renews_retries) {
      retries = 0;
    } else if (++retries > ctx.max_retries) {
      co_return r;
    }
    logger("wendrill_core::engine")
        ->warn(with_fields("chunk retry", "chunk", ctx.index, "retry", retries, "error", error_message(r.error())));
    co_await sleep_for(kRetryStep * std::max<std::uint32_t>(retries, 1));
  }
}

}  // namespace wendrill_core
