#pragma once
// Link bonding: one file download spread over several local adapters. Every link has
// its own bound client and a few workers; all of them claim pieces from the run's range
// book and hand a failed piece back, with its progress, for another link to finish.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "transfer/chunk_download.h"
#include "base/core_error.h"
#include "engine/engine.h"
#include "net/metered_probe.h"
#include "net/net_adapter.h"
#include "records/download_job.h"

namespace wendrill_core {

// Smallest known size that may be bonded.
inline constexpr std::uint64_t kBondThreshold = 8388608;
inline constexpr std::chrono::milliseconds kLinkStallTimeout{8000};
inline constexpr std::uint32_t kLinkRetries = 1;

struct BondLink {
  std::optional<std::uint64_t> cap;
  std::string name;
  IpAddress ip;
  bool metered = false;
  // Remaining bytes of the pieces taken, less those of the pieces handed back.
  std::atomic<std::uint64_t> assigned{0};
  std::atomic<std::uint64_t> bytes{0};        // received over this link
  std::atomic<std::uint32_t> connections{0};  // workers that have not ended

  void set_error(std::string text);
  std::optional<std::string> error() const;

 private:
  mutable std::mutex error_mutex_;
  std::optional<std::string> error_;
};

using BondLinkPtr = std::shared_ptr<BondLink>;

// The pieces of a bonded download of `total` bytes: 2 MiB each, or total/128 when that
// is larger, at most 64 MiB; the last one ends at the last byte. Empty for 0.
std::vector<ChunkState> plan_bond_pieces(std::uint64_t total);

// Workers per link: default_chunks / adapters, at least 2, at most 8.
std::size_t workers_per_link(std::uint32_t default_chunks, std::size_t adapters);

// The bond adapters of one download: the engine's list, metered flags refreshed from a
// new probe when there are 2 or more (on the blocking pool), metered ones removed under
// the policy `skip`.
boost::asio::awaitable<std::vector<NetAdapter>> bond_adapters_for_download(const Engine& engine,
                                                                           const MeteredLimits& limits);

// Brings the metered flags up to date from one probe run; a flag set before stays set.
// Blocks for up to the probe's wait.
std::vector<NetAdapter> refresh_metered_flags(std::vector<NetAdapter> adapters, const ProbeRunner& runner = {});

// What one link worker holds: its link's share of the job (the link's client and
// counter, the URL, headers, file, limiters, flags and the range book) and the link.
struct LinkWorker {
  std::shared_ptr<const RangeJob> job;
  BondLinkPtr link;
};

// Claims pieces until none is left: done, Cancelled, or Expired when the server refused
// the link (the piece is then handed back). While every piece left is held by another
// worker, it waits for the book's change: one may come back.
boost::asio::awaitable<CoreResult<void>> run_link_worker(LinkWorker worker);

LinkStat snapshot_link(const BondLink& link, std::uint64_t speed_bps);
std::vector<LinkStat> snapshot_links(const std::vector<BondLinkPtr>& links);

}  // namespace wendrill_core
