/*
 * Downloads one file over several network adapters at once. The file is cut into pieces, and each
 * worker loops: wait out a pause, claim a piece from the shared range book, download it, then
 * release it or hand it back. A claim charges the piece's missing bytes to the link's assigned
 * count, which is what the data cap is checked against, and a hand back refunds what did not
 * arrive. A failing link ends its own worker while the piece stays open to the workers of other
 * links.
 */
#include "transfer/link_bonding.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"
#include "runtime/blocking_call.h"
#include "transfer/chunk_plan.h"
#include "net/metered_probe.h"
#include "http/client_options.h"

namespace wendrill_core {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kMinPiece = 2097152;   // 2 MiB
constexpr std::uint64_t kMaxPiece = 67108864;  // 64 MiB
constexpr std::uint64_t kPieceDivisor = 128;

std::uint64_t remaining(const RangeWork& r) {
  const std::uint64_t length = chunk_length(r.start, r.end);
  return r.written >= length ? 0 : length - r.written;
}

void warn(const char* message, const std::string& link, const std::string& error) {
  logger("wendrill_core::engine")->warn(with_fields(message, "link", link, "error", error));
}

// Ends the worker's share of its link however the worker ends (an abort included).
struct ConnectionGuard {
  BondLink& link;
  // The guard only subtracts, so the worker must have been counted in connections before it runs.
  ~ConnectionGuard() { link.connections.fetch_sub(1); }
};

void hand_back(RangeBook& book, BondLink& link, const RangeWork& piece) {
  const std::uint64_t left = remaining(piece);
  // Only the missing bytes are refunded: a piece of 2097152 bytes with 500000 written gives back
  // 1597152, and the 500000 stay charged to this link.
  link.assigned.fetch_sub(std::min(left, link.assigned.load()));
  book.hand_back(piece.slot);
}

// The next piece for this link, unless its data cap would be passed.
RangeBook::Claim take_piece(RangeBook& book, BondLink& link, RangeClaim& out) {
  // The callback runs under the book's mutex, so two claims cannot both pass the cap check before
  // either adds its bytes. A refusal comes back as Done, which ends this worker but leaves the
  // piece pending for other links.
  return book.claim(out, [&link](std::uint64_t left) {
    // Reaching the cap exactly is allowed: with a cap of 10485760 and 8388608 assigned, a piece of
    // 2097152 is taken and the next one is refused.
    if (link.cap && link.assigned.load() + left > *link.cap) {
      link.set_error(fmt::format("data cap reached ({} MB)", *link.cap / 1048576));
      return false;
    }
    link.assigned.fetch_add(left);
    return true;
  });
}

}  // namespace

void BondLink::set_error(std::string text) {
  std::lock_guard lock(error_mutex_);
  error_ = std::move(text);
}

std::optional<std::string> BondLink::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

std::vector<ChunkState> plan_bond_pieces(std::uint64_t total) {
  std::vector<ChunkState> pieces;
  if (total == 0) return pieces;
  // 100 MiB / 128 is below the minimum, so the pieces are 2 MiB and there are 50; 1 GiB gives 128
  // pieces of 8 MiB; 16 GiB would give 128 MiB and is held to 64 MiB, in 256 pieces.
  const std::uint64_t piece = std::min(std::max(total / kPieceDivisor, kMinPiece), kMaxPiece);
  const std::uint64_t count = total / piece + (total % piece != 0 ? 1 : 0);
  pieces.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    ChunkState c;
    c.index = static_cast<std::uint32_t>(i);
    c.start = i * piece;
    c.end = std::min(c.start + piece - 1, total - 1);
    c.written = 0;
    pieces.push_back(c);
  }
  return pieces;
}

std::size_t workers_per_link(std::uint32_t default_chunks, std::size_t adapters) {
  // With 16 chunks, 3 adapters get 5 workers each; 32 over 2 is cut from 16 to 8, and 4 over 3 is
  // lifted from 1 to 2.
  const std::size_t share = adapters == 0 ? 0 : default_chunks / adapters;
  return std::min<std::size_t>(std::max<std::size_t>(share, 2), 8);
}

std::vector<NetAdapter> refresh_metered_flags(std::vector<NetAdapter> adapters, const ProbeRunner& runner) {
  const MeteredTable table = probe_metered_adapters(runner);
  for (auto& a : adapters) {
    auto it = table.find(a.ip);
    if (it != table.end()) a.metered = a.metered || it->second;
  }
  return adapters;
}

asio::awaitable<std::vector<NetAdapter>> bond_adapters_for_download(const Engine& engine, const MeteredLimits& limits) {
  std::vector<NetAdapter> adapters = get_bond_adapters(engine);
  if (adapters.size() >= 2) {
    // The task works on its own copy, so the list here stays whole as the fallback when the
    // blocking call yields no result.
    auto refresh = [copy = adapters]() mutable { return refresh_metered_flags(std::move(copy)); };
    auto refreshed = co_await blocking_call(engine.runtime(), std::move(refresh));
    if (refreshed) adapters = std::move(*refreshed);
    if (limits.policy == MeteredPolicy::Skip) {
      // This can leave fewer than two adapters, or none, in the returned list.
      std::erase_if(adapters, [](const NetAdapter& a) { return a.metered; });
    }
  }
  co_return adapters;
}

asio::awaitable<CoreResult<void>> run_link_worker(LinkWorker worker) {
  const RangeJob& job = *worker.job;
  RangeBook& book = *job.book;
  BondLink& link = *worker.link;
  // Made before the first exit or suspension, so that every way out lowers the count.
  ConnectionGuard guard{link};
  for (;;) {
    if (job.cancel.borrow()) co_return fail(CoreError::cancelled());
    auto waited = co_await wait_while_paused(job.pause, job.cancel);
    if (!waited) co_return waited;

    if (book.file_changed()) co_return CoreResult<void>{};
    RangeClaim claimed;
    // Read before the claim: a piece handed back between the claim and the wait then changes the
    // count, and the wait ends at once.
    const std::uint64_t seen = book.changes();
    const RangeBook::Claim taken = take_piece(book, link, claimed);
    if (taken == RangeBook::Claim::Done) co_return CoreResult<void>{};
    if (taken == RangeBook::Claim::Wait) {
      co_await book.wait_for_change(seen);  // a piece may come back
      continue;
    }

    RangeWork piece(job, claimed);
    auto r = co_await download_chunk(job, piece);
    if (r) {
      book.release(piece.slot);
      continue;
    }
    // Checked before the kind of error, so that a changed file is not recorded as the link's
    // failure.
    if (book.file_changed()) {
      // Not the link's fault: the whole run starts the file again.
      book.release(piece.slot);
      co_return CoreResult<void>{};
    }
    switch (r.error().kind()) {
      // A cancelled run needs no other worker for the piece, so it is released and not queued
      // again.
      case CoreError::Kind::Cancelled: book.release(piece.slot); co_return r;
      case CoreError::Kind::Expired: hand_back(book, link, piece); co_return r;
      default: {
        const std::string message = error_message(r.error());
        warn("link failed, handing chunk back", link.name, message);
        link.set_error(message);
        hand_back(book, link, piece);
        // Ends without an error, so the caller does not see one link's failure as the failure of
        // the download; the reason stays in the link's error text.
        co_return CoreResult<void>{};
      }
    }
  }
}

LinkStat snapshot_link(const BondLink& link, std::uint64_t speed_bps) {
  LinkStat s;
  s.name = link.name;
  s.ip = link.ip.to_string();
  s.bytes = link.bytes.load();
  s.speed_bps = speed_bps;
  s.connections = link.connections.load();
  // Derived from the value copied above, not from a second load, so the two fields always agree.
  s.active = s.connections != 0;
  s.error = link.error();
  return s;
}

std::vector<LinkStat> snapshot_links(const std::vector<BondLinkPtr>& links) {
  std::vector<LinkStat> out;
  out.reserve(links.size());
  for (const auto& l : links) out.push_back(snapshot_link(*l, 0));
  return out;
}

}  // namespace wendrill_core
