#include "transfer/chunk_download.h"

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
#include "transfer/chunk_plan.h"
#include "http/reason_phrase.h"
#include "http/retry_after.h"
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

// What an attempt that failed was told: a refusal says the server would serve the range
// but not now, or not over one more connection.
struct Refusal {
  bool refused = false;
  std::optional<std::chrono::seconds> retry_after;
};

bool is_busy_status(int status) { return status == 503 || status == 429; }

// What a transfer does with an answer: write its body into the range, leave the range to
// the transfer that took the whole body over, or ask once more (the answer named the file
// by another ETag only).
enum class Joined : std::uint8_t { Write, Covered, AskAgain };

// Where the answer's body joins the range; an answer of another file, or of another
// range, is an error. A 206 joins only where it was asked for, and only with the known
// size as its total. A whole body starts at the file's first byte: it rewrites the job's
// only range from there, or takes the file over when the job has several.
CoreResult<Joined> join_answer(const RangeJob& job, RangeWork& range, const ServedFile& known, const HttpResponse& resp,
                               std::uint64_t from, bool if_range, std::uint64_t& length, Refusal& refusal) {
  const int status = resp.status();
  if (is_refused_status(status)) return fail(CoreError::expired(static_cast<std::uint16_t>(status)));
  if (is_busy_status(status)) {
    refusal.refused = true;
    refusal.retry_after = retry_after_of(resp.headers(), std::chrono::system_clock::now());
  }
  if (status < 200 || status > 299) {
    return fail(CoreError::other(fmt::format("chunk {} failed: {}", range.index, status_text(status))));
  }
  const AnswerMatch m = match_answer(known, status, resp.headers(), if_range);
  if (m.known_tag) job.book->note_known_tag();
  if (m.match == FileMatch::Other) {
    const FileChange seen = answer_difference(known, status, resp.headers());
    std::optional<std::uint64_t> total;
    if (seen == FileChange::Size) {
      total = status == 206 ? content_range_total(header_text(resp.headers(), "Content-Range"))
                            : read_response_headers(resp.headers(), std::nullopt).total_bytes;
    }
    job.book->note_file_changed(seen, total);
    return fail(CoreError::other(std::string(kFileChangedText)));
  }
  if (m.match == FileMatch::OtherTag) {
    job.book->note_other_tag();
    // Its bytes are the file's once the known tag was seen again, and asked for by date.
    if (!job.book->tags_differ() || status != 206) return Joined::AskAgain;
  }
  if (status == 206) {
    auto cr = header_text(resp.headers(), "Content-Range");
    auto first = cr ? content_range_first(*cr) : std::nullopt;
    if (!first || *first != from) {
      return fail(CoreError::other(fmt::format("chunk {} failed: the answer holds another range", range.index)));
    }
    if (job.served.total && content_range_total(cr) != job.served.total) {
      return fail(
          CoreError::other(fmt::format("chunk {} failed: the answer does not give the file's size", range.index)));
    }
    return Joined::Write;
  }
  if (job.book->size() == 1 && range.start == 0) {
    if (range.written > 0) {
      range.written = 0;
      job.book->set_written(range.slot, 0);
      // Of unknown size, the file ends where this body ends.
      if (range.end == kUnknownSizeEnd) {
        auto cut = job.file->set_length(0);
        if (!cut) return fail(std::move(cut).error());
      }
    }
    return Joined::Write;
  }
  if (job.book->covered_by_other(range.slot)) return Joined::Covered;
  if (job.book->take_whole_body(range.slot)) {
    // This body is the whole file: it becomes the job's one open-ended range.
    range.start = 0;
    range.end = job.book->whole_total() - 1;
    range.written = 0;
    range.open_ended = true;
    length = chunk_length(range.start, range.end);
    return Joined::Write;
  }
  return fail(CoreError::other(fmt::format("chunk {} failed: the server ignored the range request", range.index)));
}

// How a body's writing ended: the range complete or the body over; or a whole-body
// takeover by another range covers this one (nothing more to check).
enum class BodyEnd : std::uint8_t { Ended, Covered };

// Writes the body into the range's place, never past the range's end, until the range is
// complete or the body ends.
asio::awaitable<CoreResult<BodyEnd>> write_body(const RangeJob& job, RangeWork& range, HttpResponse& resp,
                                                std::uint64_t length, std::uint64_t& wrote) {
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

// The answer handed over from the probe, else the answer to `request`.
asio::awaitable<CoreResult<HttpResponse>> answer_for(const RangeJob& job, const HttpRequest& request,
                                                     std::optional<HttpResponse> handed) {
  if (handed) co_return std::move(*handed);
  co_return co_await send_unless_paused(job, request);
}

// How often one attempt asks again when answers name the file by another ETag only: behind
// a balancer, a later request meets a node with the known tag.
constexpr int kTagAsks = 6;

// One request for what is still missing of the range, under `permit`; `wrote` counts the
// bytes it wrote, and `refusal` what a failure was told.
asio::awaitable<CoreResult<void>> attempt(const RangeJob& job, RangeWork& range, std::uint64_t& wrote,
                                          ConnectionPermit& permit, Refusal& refusal) {
  std::uint64_t length = chunk_length(range.start, range.end);
  // Only an answer that shows the known size can prove where its bytes belong: without
  // one, the job's only range is asked for whole, from the file's first byte.
  const bool sized = job.served.total && *job.served.total > 0;
  const bool whole_file = job.book->size() == 1 && range.start == 0;
  const bool ranged = !whole_file || (sized && range.written > 0);
  const std::uint64_t from = ranged ? range.start + range.written : 0;
  if (ranged && (from < range.start || from > range.end)) co_return CoreResult<void>{};

  for (int asks = 1;; ++asks) {
    ServedFile known = job.served;
    if (job.book->tags_differ()) known.validators.etag.reset();
    // A body from the first byte joins no bytes: its validators may differ from the
    // probe's (servers behind a balancer), its size may not.
    if (!ranged) known.validators = {};
    // A range of another version of the file must not be joined to the bytes already here.
    const std::optional<std::string> if_range = ranged ? if_range_value(known.validators) : std::nullopt;
    std::optional<HttpResponse> handed;
    if (job.first_answer && range.start == 0 && range.written == 0) handed = job.first_answer->take();
    const bool was_handed = handed.has_value();
    auto sent = co_await answer_for(job, range_request(job, range, from, ranged, if_range), std::move(handed));
    if (!sent) {
      // No answer at all: a server at its cap may close or leave the connections beyond it.
      refusal.refused = sent.error().kind() != CoreError::Kind::Cancelled;
      co_return fail(std::move(sent).error());
    }
    // The probe's GET carried no If-Range.
    const bool sent_if_range = if_range.has_value() && !was_handed;
    auto joined = join_answer(job, range, known, *sent, from, sent_if_range, length, refusal);
    if (!joined) co_return fail(std::move(joined).error());
    if (*joined == Joined::Write) permit.served();
    if (*joined == Joined::Covered) co_return CoreResult<void>{};
    if (*joined == Joined::AskAgain) {
      if (asks < kTagAsks) continue;
      // Never the known tag again: the file changed, keeping its date and size, or the
      // server tags every answer anew.
      job.book->note_file_changed(FileChange::Tag);
      co_return file_changed();
    }
    auto written = co_await write_body(job, range, *sent, length, wrote);
    if (!written) co_return fail(std::move(written).error());
    if (*written == BodyEnd::Covered) co_return CoreResult<void>{};
    break;
  }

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

    ConnectionPermit permit;
    if (job.cap) permit = co_await job.cap->acquire();
    std::uint64_t wrote = 0;
    const std::uint64_t stood = range.written;
    Refusal refusal;
    auto r = co_await attempt(job, range, wrote, permit, refusal);
    if (r) co_return r;
    const auto kind = r.error().kind();
    if (kind == CoreError::Kind::Cancelled || kind == CoreError::Kind::Expired) co_return r;
    if (job.book->file_changed()) co_return r;
    if (refusal.refused && wrote == 0 && permit.refused(refusal.retry_after)) {
      // The server serves the job's other ranges: this one waits for a connection.
      logger("wendrill_core::engine")
          ->info(with_fields("range waits for a connection the server allows", "chunk", range.index, "error",
                             error_message(r.error())));
      continue;
    }
    permit.release();
    // A link that drops now and then but gets further every time never exhausts the
    // range; a whole body that breaks off before where the range stood does not count.
    if (wrote > 0 && range.written > stood && job.progress_renews_retries) {
      retries = 0;
    } else if (++retries > job.max_retries) {
      co_return r;
    }
    logger("wendrill_core::engine")
        ->warn(with_fields("chunk retry", "chunk", range.index, "retry", retries, "error", error_message(r.error())));
    std::chrono::steady_clock::duration wait = kRetryStep * std::max<std::uint32_t>(retries, 1);
    if (refusal.retry_after) {
      wait = std::max<std::chrono::steady_clock::duration>(
          wait, std::min<std::chrono::steady_clock::duration>(*refusal.retry_after, kLongestRetryAfter));
    }
    co_await sleep_for(wait);
  }
}

}  // namespace wendrill_core
