/*
 * Spreads one download over several network links. plan_bond_pieces cuts the file into ranges, and
 * each run_link_worker coroutine pulls pieces from a shared PieceQueue, downloads them and hands
 * back a piece its link fails on, so that another worker can finish it. The queue's mutex guards
 * pending, while in_flight counts pieces taken but not settled, so an empty queue means the end
 * only once that count is zero. assigned holds what a link has taken on against its data cap.
 */
#include "engine/link_bonding.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"
#include "runtime/blocking_call.h"
#include "engine/chunk_plan.h"
#include "net/metered_probe.h"
#include "http/client_options.h"
#include "runtime/timer.h"

namespace wendrill_core {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kMinPiece = 2097152;   // 2 MiB
constexpr std::uint64_t kMaxPiece = 67108864;  // 64 MiB
constexpr std::uint64_t kPieceDivisor = 128;

// Gives 0 when written has reached or passed the length, since the unsigned subtraction would
// wrap.
std::uint64_t remaining(const ChunkState& c) {
  const std::uint64_t length = chunk_length(c.start, c.end);
  return c.written >= length ? 0 : length - c.written;
}

void warn(const char* message, const std::string& link, const std::string& error) {
  logger("wendrill_core::engine")->warn(with_fields(message, "link", link, "error", error));
}

// Ends the worker's share of its link however the worker ends (an abort included).
struct ConnectionGuard {
  BondLink& link;
  ~ConnectionGuard() { link.connections.fetch_sub(1); }
};

// The piece goes back before in_flight drops: the other way round, a worker could see an empty
// queue with nothing in flight and stop while this piece still needs downloading. Only the
// unwritten part comes off assigned, so 3 MiB written of an 8 MiB piece stays counted against the
// cap.
void hand_back(PieceQueue& queue, BondLink& link, QueuedPiece piece) {
  const std::uint64_t left = remaining(piece.piece);
  link.assigned.fetch_sub(std::min(left, link.assigned.load()));
  {
    std::lock_guard lock(queue.mutex);
    queue.pending.push_front(std::move(piece));
  }
  queue.in_flight.fetch_sub(1);
}

enum class Take { Piece, Wait, Done };

Take take_piece(PieceQueue& queue, BondLink& link, QueuedPiece& out) {
  std::lock_guard lock(queue.mutex);
  if (queue.pending.empty()) return queue.in_flight.load() != 0 ? Take::Wait : Take::Done;
  const std::uint64_t left = remaining(queue.pending.front().piece);
  // assigned counts bytes taken on, not bytes received, and is checked and raised under one lock
  // so that two workers cannot claim the same headroom. With a 100 MiB cap and 96 MiB assigned, an
  // 8 MiB piece is refused and stays at the front for another link.
  if (link.cap && link.assigned.load() + left > *link.cap) {
    link.set_error(fmt::format("data cap reached ({} MB)", *link.cap / 1048576));
    return Take::Done;
  }
  out = std::move(queue.pending.front());
  queue.pending.pop_front();
  queue.in_flight.fetch_add(1);
  link.assigned.fetch_add(left);
  return Take::Piece;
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
  // One 128th of the file, held between the limits: 1 GiB gives 128 pieces of 8 MiB, files under
  // 256 MiB use 2 MiB pieces and those over 8 GiB use 64 MiB.
  const std::uint64_t piece = std::min(std::max(total / kPieceDivisor, kMinPiece), kMaxPiece);
  const std::uint64_t count = total / piece + (total % piece != 0 ? 1 : 0);
  pieces.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    ChunkState c;
    c.index = static_cast<std::uint32_t>(i);
    c.start = i * piece;
    // end is inclusive and the last piece is cut short: 5 MiB makes 0-2097151, 2097152-4194303 and
    // 4194304-5242879.
    c.end = std::min(c.start + piece - 1, total - 1);
    c.written = 0;
    pieces.push_back(c);
  }
  return pieces;
}

std::size_t workers_per_link(std::uint32_t default_chunks, std::size_t adapters) {
  // No adapters gives a share of 0 instead of a division by zero. 16 chunks over 3 adapters give 5
  // workers each; 4 over 3 give 1, raised to 2.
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
    // Works on a copy so that a failed call leaves the adapters with the flags they had.
    auto refresh = [copy = adapters]() mutable { return refresh_metered_flags(std::move(copy)); };
    auto refreshed = co_await blocking_call(engine.runtime(), std::move(refresh));
    if (refreshed) adapters = std::move(*refreshed);
    if (limits.policy == MeteredPolicy::Skip) {
      std::erase_if(adapters, [](const NetAdapter& a) { return a.metered; });
    }
  }
  co_return adapters;
}

CoreResult<HttpClient> client_for_adapter(const Engine& engine, const IpAddress& local) {
  Engine::Shared& shared = engine.shared();
  {
    std::lock_guard lock(shared.link_clients_mutex);
    auto it = shared.link_clients.find(local);
    if (it != shared.link_clients.end()) return it->second;
  }
  ClientOptions options = engine_client_options();
  options.local_address = local.to_string();
  options.extra_ca_file = engine.client().options().extra_ca_file;
  auto built = HttpClient::build(std::move(options));
  if (!built) return fail(std::move(built).error());
  // The lock is not held while the client is built, so two callers may both build one for the same
  // address; the later one stays in the cache.
  std::lock_guard lock(shared.link_clients_mutex);
  shared.link_clients.insert_or_assign(local, *built);
  return *built;
}

asio::awaitable<CoreResult<void>> run_link_worker(LinkWorker worker) {
  PieceQueue& queue = *worker.queue;
  BondLink& link = *worker.link;
  // connections must already count this worker, because the guard only subtracts.
  ConnectionGuard guard{link};
  for (;;) {
    if (worker.base.cancel.borrow()) co_return fail(CoreError::cancelled());
    auto waited = co_await wait_while_paused(worker.base.pause, worker.base.cancel);
    if (!waited) co_return waited;

    QueuedPiece held;
    const Take taken = take_piece(queue, link, held);
    if (taken == Take::Done) co_return CoreResult<void>{};
    if (taken == Take::Wait) {
      co_await sleep_for(kIdlePoll);  // a piece may come back
      continue;
    }

    ChunkContext ctx = worker.base;
    ctx.start = held.piece.start;
    ctx.end = held.piece.end;
    ctx.written = held.piece.written;
    ctx.index = held.piece.index;
    ctx.progress_slot = held.slot;
    auto r = co_await download_chunk(ctx);
    held.piece.written = ctx.written;
    if (r) {
      queue.in_flight.fetch_sub(1);
      continue;
    }
    switch (r.error().kind()) {
      case CoreError::Kind::Cancelled: queue.in_flight.fetch_sub(1); co_return r;
      case CoreError::Kind::Expired: hand_back(queue, link, std::move(held)); co_return r;
      // A failure of this link alone does not fail the download: the worker records it, returns
      // the piece and ends with success.
      default: {
        const std::string message = error_message(r.error());
        warn("link failed, handing chunk back", link.name, message);
        link.set_error(message);
        hand_back(queue, link, std::move(held));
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
