#include "hls/segment_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <span>
#include <system_error>

#include "base/log.h"
#include "base/write_all.h"
#include "runtime/blocking_call.h"
#include "base/ascii.h"
#include "hls/decrypt.h"
#include "hls/stream_files.h"
#include "hls/stream_requests.h"
#include "engine/output_file.h"
#include "transfer/pause_wait.h"
#include "runtime/timer.h"

// Lambdas are named before they are awaited: GCC 12 destroys the captures of a lambda
// temporary in a co_await expression twice.
namespace wendrill_core {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Writes `data` as `name` in the work folder: into a file made now under `temp`, then
// renamed into place, so the name holds all of it or nothing. Whatever was at either name
// (an earlier run's leftover, a link) loses only its name there.
CoreResult<void> put_work_file(const FolderHandle& dir, const std::string& temp, const std::string& name,
                               const char* data, std::size_t size) {
  auto fd = create_work_file(dir, temp);
  if (!fd) return fail(std::move(fd).error());
  auto written = write_all_to(*fd, data, size, dir.path() / temp);
  if (::close(*fd) != 0 && written) written = fail(CoreError::io("could not write " + (dir.path() / temp).string()));
  if (written && ::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) != 0) {
    written = fail(CoreError::io(std::error_code(errno, std::generic_category())));
  }
  if (!written) ::unlinkat(dir.fd(), temp.c_str(), 0);
  return written;
}

// A file an earlier run left under `name`: regular, and no other name shares it.
bool own_work_file(const FolderHandle& dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

void take_back(JobEntry& entry, std::uint64_t n) {
  std::lock_guard lock(entry.mutex);
  entry.job.downloaded_bytes = entry.job.downloaded_bytes > n ? entry.job.downloaded_bytes - n : 0;
}

// What one attempt received: the bytes of the segment (before decryption).
struct Received {
  std::vector<std::uint8_t> bytes;
};

// Asks for the segment until an answer comes; a ranged one must come from the source the
// stream's earlier parts came from, which its tags tell.
asio::awaitable<CoreResult<HttpResponse>> ask_for_segment(const TransferContext& ctx, const SegmentWork& work) {
  const std::string key = source_key(work.uri);
  for (int asks = 1;; ++asks) {
    HttpRequest req = build_get_request(work.uri, ctx.headers);
    bool sent_if_range = false;
    if (work.byte_range) {
      req.range = range_header_value(*work.byte_range);
      sent_if_range = add_if_range(req, *ctx.sources, key);
    }
    auto sent = co_await send_stream_request(ctx.services.client(), std::move(req), ctx.stall);
    if (!sent) co_return fail(std::move(sent).error());
    if (auto refused = classify_stream_status(sent->status(), "segment request failed: ")) {
      co_return fail(std::move(*refused));
    }
    if (work.byte_range) {
      auto same = co_await check_range_source(ctx.services, ctx.sources, key, *sent, sent_if_range, asks < kTagAsks);
      if (!same) co_return fail(std::move(same).error());
      if (!*same) continue;
    }
    co_return std::move(*sent);
  }
}

// Which bytes of an answer's body are the segment's.
struct BodyWindow {
  std::uint64_t skip = 0;             // still to pass over before the segment's first byte
  std::optional<std::uint64_t> want;  // the segment's length, when it is a range

  // What of the body's next piece belongs to the segment, `have` bytes of it taken so far.
  std::span<const char> cut(std::span<const char> data, std::size_t have) {
    if (skip > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip, data.size()));
      data = data.subspan(n);
      skip -= n;
    }
    if (want) {
      const std::uint64_t left = *want - have;
      if (data.size() > left) data = data.first(static_cast<std::size_t>(left));
    }
    return data;
  }
};

// A ranged segment takes exactly its bytes: from a 206 answer that starts at the offset,
// or out of a whole body (200) that holds them.
CoreResult<BodyWindow> segment_window(const SegmentWork& work, HttpResponse& resp) {
  BodyWindow window;
  if (!work.byte_range) return window;
  window.want = work.byte_range->length;
  if (resp.status() != 206) {
    window.skip = work.byte_range->offset;
    return window;
  }
  auto cr = resp.headers().get("content-range");
  auto first = cr ? content_range_first(*cr) : std::nullopt;
  if (!first || *first != work.byte_range->offset) {
    return fail(CoreError::other("the server answered another part of the stream"));
  }
  return window;
}

// Takes `data` into the segment portion by portion as the limiters grant it, so a limited
// stream moves at its limit instead of a piece at a time.
asio::awaitable<void> take_granted(const TransferContext& ctx, std::span<const char> data, Received& got,
                                   std::uint64_t& counted) {
  while (!data.empty()) {
    const auto granted = co_await acquire_portion(ctx.entry->limiter, ctx.services.limiter(), data.size());
    const auto part = data.first(static_cast<std::size_t>(granted));
    got.bytes.insert(got.bytes.end(), part.begin(), part.end());
    counted += part.size();
    // Counted in the record at once, not at the loop's tick: a short stream can end
    // within a tick, and readers of the record follow this count.
    {
      std::lock_guard lock(ctx.entry->mutex);
      ctx.entry->job.downloaded_bytes += part.size();
    }
    data = data.subspan(part.size());
  }
}

// Request, status, and the body piece by piece. `counted` holds the bytes added to the
// record's downloaded_bytes, so the caller can take them back.
asio::awaitable<CoreResult<void>> receive(const TransferContext& ctx, const SegmentWork& work, Received& got,
                                          std::uint64_t& counted) {
  auto answer = co_await ask_for_segment(ctx, work);
  if (!answer) co_return fail(std::move(answer).error());
  HttpResponse& resp = *answer;
  auto window = segment_window(work, resp);
  if (!window) co_return fail(std::move(window).error());
  const std::optional<std::uint64_t> want = window->want;
  for (;;) {
    if (want && got.bytes.size() >= *want) break;  // the rest of a whole body is not needed
    auto piece = co_await resp.read(ctx.stall);
    if (piece.timed_out()) co_return fail(CoreError::other(std::string(kStalledText)));
    if (piece.is_end()) break;
    if (piece.is_error()) co_return fail(std::move(piece.error));
    auto waited = co_await wait_while_paused(ctx.entry);
    if (!waited) co_return waited;
    const auto data = window->cut(std::span<const char>(piece.data.data(), piece.data.size()), got.bytes.size());
    if (!data.empty()) co_await take_granted(ctx, data, got, counted);
  }
  if (want && got.bytes.size() < *want) {
    co_return fail(
        CoreError::other(resp.status() == 206 ? "connection closed early" : "the server ignored the range request"));
  }
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<void>> attempt(const TransferContext& ctx, const SegmentWork& work, std::uint64_t& counted) {
  Received got;
  auto r = co_await receive(ctx, work, got, counted);
  if (!r) {
    take_back(*ctx.entry, counted);
    counted = 0;
    co_return r;
  }
  const std::uint64_t n = got.bytes.size();
  // Owned by the blocking call: an aborted transfer must not free what it still writes.
  auto out = std::make_shared<std::vector<std::uint8_t>>();
  if (work.key) {
    auto it = ctx.keys->find(work.key->uri.str());
    if (it == ctx.keys->end()) co_return fail(CoreError::other("missing stream key"));
    auto dec = decrypt_segment(got.bytes, it->second, segment_iv(*work.key, work.sequence));
    if (!dec) co_return fail(std::move(dec).error());
    *out = std::move(*dec);
  } else {
    *out = std::move(got.bytes);
  }
  const std::string name = work.file.filename().string();
  const std::string temp = segment_temp_path(work.file).filename().string();
  auto write_segment = [dir = ctx.work, name, temp, out]() -> CoreResult<void> {
    return put_work_file(*dir, temp, name, reinterpret_cast<const char*>(out->data()), out->size());
  };
  auto written = co_await blocking_call(ctx.services.runtime(), std::move(write_segment));
  if (!written) co_return fail(std::move(written).error());
  // An empty segment still counts one byte, so the table shows it whole.
  if (work.global < ctx.book->size()) ctx.book->settle(work.global, std::max<std::uint64_t>(n, 1));
  co_return CoreResult<void>{};
}

}  // namespace

asio::awaitable<CoreResult<void>> wait_while_paused(JobEntryPtr entry) {
  if (entry->cancel.borrow()) co_return fail(CoreError::cancelled());
  if (!entry->pause.borrow()) co_return CoreResult<void>{};
  const WatchReceiver<bool> pause = entry->pause.subscribe();
  const WatchReceiver<bool> cancel = entry->cancel.subscribe();
  co_return co_await wait_while_paused(pause, cancel);
}

asio::awaitable<CoreResult<KeyTable>> fetch_stream_keys(HttpClient client, HeaderList headers,
                                                        const std::vector<StreamTrack>& tracks,
                                                        std::chrono::milliseconds stall) {
  KeyTable keys;
  for (const auto& t : tracks) {
    for (const auto& s : t.playlist.segments) {
      if (!s.key) continue;
      const std::string& address = s.key->uri.str();
      if (keys.contains(address)) continue;
      auto sent = co_await send_stream_request(client, build_get_request(s.key->uri, headers), stall);
      if (!sent) co_return fail(std::move(sent).error());
      if (auto refused = classify_stream_status(sent->status(), "segment request failed: ")) {
        co_return fail(std::move(*refused));
      }
      auto body = co_await read_whole_body(*sent, kKeyLimit, stall, "the stream key is too large");
      if (!body) co_return fail(std::move(body).error());
      keys.emplace(address, std::vector<std::uint8_t>(body->begin(), body->end()));
    }
  }
  co_return keys;
}

bool add_if_range(HttpRequest& req, const RangeSources& sources, const std::string& key) {
  const auto value = sources.if_range(key);
  if (!value) return false;
  std::erase_if(req.headers, [](const auto& h) { return to_lower_ascii(h.first) == "if-range"; });
  req.headers.emplace_back("If-Range", *value);
  return true;
}

asio::awaitable<CoreResult<bool>> check_range_source(const JobServices& services, std::shared_ptr<RangeSources> sources,
                                                     const std::string& key, const HttpResponse& resp,
                                                     bool sent_if_range, bool may_ask_again) {
  const auto verdict = sources->check(key, resp.status(), resp.headers(), sent_if_range);
  if (verdict == RangeSources::Verdict::OtherTag && may_ask_again) co_return false;
  if (verdict == RangeSources::Verdict::Changed || verdict == RangeSources::Verdict::OtherTag) {
    co_return fail(CoreError::other(kStreamChangedText));
  }
  if (verdict == RangeSources::Verdict::New) {
    // Kept before the bytes it vouches for, so a later run always has it to compare.
    // Owned by the blocking call: an aborted transfer must not free what it still saves.
    auto save = [sources] { return sources->save(); };
    auto saved = co_await blocking_call(services.runtime(), std::move(save));
    if (!saved) co_return fail(std::move(saved).error());
  }
  co_return true;
}

namespace {

// One initialisation section into the work folder's file `name`, unless an earlier run's
// file is there (a link or a file with other names is not one).
asio::awaitable<CoreResult<void>> fetch_init_section(const JobServices& services, const HeaderList& headers,
                                                     const InitSection& init, std::string name,
                                                     const std::shared_ptr<const FolderHandle>& work,
                                                     std::chrono::milliseconds stall,
                                                     const std::shared_ptr<RangeSources>& sources) {
  auto look = [work, name] { return own_work_file(*work, name); };
  auto kept = co_await blocking_call(services.runtime(), std::move(look));
  if (kept && *kept) co_return CoreResult<void>{};
  const std::string key = source_key(init.uri);
  std::optional<HttpResponse> sent;
  for (int asks = 1; !sent; ++asks) {
    HttpRequest req = build_get_request(init.uri, headers);
    bool sent_if_range = false;
    if (init.byte_range) {
      req.range = range_header_value(*init.byte_range);
      sent_if_range = add_if_range(req, *sources, key);
    }
    auto answer = co_await send_stream_request(services.client(), std::move(req), stall);
    if (!answer) co_return fail(std::move(answer).error());
    if (auto refused = classify_stream_status(answer->status(), "segment request failed: ")) {
      co_return fail(std::move(*refused));
    }
    if (init.byte_range) {
      auto same = co_await check_range_source(services, sources, key, *answer, sent_if_range, asks < kTagAsks);
      if (!same) co_return fail(std::move(same).error());
      if (!*same) continue;
    }
    sent.emplace(std::move(*answer));
  }
  auto body = co_await read_whole_body(*sent, kInitLimit, stall, "the initialisation section is too large");
  if (!body) co_return fail(std::move(body).error());
  // A whole resource answered to a ranged request: take the section out of it.
  if (init.byte_range && sent->status() != 206) {
    const auto& r = *init.byte_range;
    if (r.offset > body->size() || r.length > body->size() - r.offset) {
      co_return fail(CoreError::other("the server ignored the range request"));
    }
    *body = body->substr(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length));
  }
  auto bytes = std::make_shared<std::string>(std::move(*body));
  auto write_init = [work, name, bytes] {
    return put_work_file(*work, name + ".tmp", name, bytes->data(), bytes->size());
  };
  co_return co_await blocking_call(services.runtime(), std::move(write_init));
}

}  // namespace

asio::awaitable<CoreResult<void>> fetch_init_sections(JobServices services, HeaderList headers,
                                                      const std::vector<StreamTrack>& tracks,
                                                      std::shared_ptr<const FolderHandle> work,
                                                      std::chrono::milliseconds stall,
                                                      std::shared_ptr<RangeSources> sources) {
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const auto& inits = tracks[k].playlist.inits;
    for (std::size_t n = 0; n < inits.size(); ++n) {
      auto r = co_await fetch_init_section(services, headers, inits[n], init_file_name(k, n), work, stall, sources);
      if (!r) co_return r;
    }
  }
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<void>> transfer_segment(std::shared_ptr<const TransferContext> ctx,
                                                   const SegmentWork& work) {
  std::uint32_t r = 0;
  for (;;) {
    auto waited = co_await wait_while_paused(ctx->entry);
    if (!waited) co_return waited;
    std::uint64_t counted = 0;
    auto result = co_await attempt(*ctx, work, counted);
    if (result) co_return result;
    const auto kind = result.error().kind();
    if (kind == CoreError::Kind::Cancelled || kind == CoreError::Kind::Expired) co_return result;
    // Another attempt would meet the same other file.
    if (ctx->sources->changed()) co_return result;
    if (r >= kSegmentRetries) co_return result;
    ++r;
    logger("wendrill_core::hls")
        ->warn(
            with_fields("segment retry", "segment", work.global, "attempt", r, "error", error_message(result.error())));
    co_await sleep_for(ctx->retry_step * r);
  }
}

}  // namespace wendrill_core
