/*
 * Tracks the progress of one download run, range by range. Transfers claim slots from a queue
 * under the mutex, count bytes into per-slot atomics without it, and end each claim with one
 * hand_back or release. The fold methods copy those counts into the job's record, either range by
 * range or as a single range once one transfer has taken over the whole file.
 */
#include "transfer/range_book.h"

#include <algorithm>

#include "transfer/chunk_plan.h"
#include "engine/job_entry.h"

namespace wendrill_core {

// The channel is made first and passed on, because its two halves initialise two separate members.
RangeBook::RangeBook(std::vector<ChunkState> ranges) : RangeBook(std::move(ranges), watch_channel<std::uint64_t>(0)) {}

RangeBook::RangeBook(std::vector<ChunkState> ranges,
                     std::pair<WatchSender<std::uint64_t>, WatchReceiver<std::uint64_t>> changes)
    : start_(std::move(ranges)),
      written_(start_.size()),
      ends_(start_.size()),
      changes_tx_(std::move(changes.first)),
      changes_rx_(std::move(changes.second)) {
  for (std::size_t i = 0; i < start_.size(); ++i) {
    written_[i].store(start_[i].written, std::memory_order_relaxed);
    ends_[i].store(start_[i].end, std::memory_order_relaxed);
    // Complete ranges keep their slot, so slots still match the record's list, but they are never
    // queued.
    if (!chunk_complete(start_[i])) pending_.push_back(i);
  }
}

std::uint64_t RangeBook::missing(const ChunkState& c) {
  const std::uint64_t length = chunk_length(c);
  return c.written >= length ? 0 : length - c.written;
}

ChunkState RangeBook::current(std::size_t slot) const {
  ChunkState c = start_[slot];
  c.written = written(slot);
  c.end = ends_[slot].load(std::memory_order_relaxed);
  return c;
}

std::optional<RangeClaim> RangeBook::claim() {
  RangeClaim out;
  // None stands for Wait as well as Done, so it does not prove that every range is finished.
  if (claim(out, [](std::uint64_t) { return true; }) != Claim::Range) return std::nullopt;
  return out;
}

void RangeBook::hand_back(std::size_t slot) {
  std::lock_guard lock(mutex_);
  pending_.push_front(slot);
  --claimed_;
  // A release queues nothing but must still wake the waiters: when claimed_ falls to 0 their next
  // claim returns Done, and otherwise they would stay parked.
  changes_tx_.send(++changes_);
}

void RangeBook::release(std::size_t) {
  std::lock_guard lock(mutex_);
  --claimed_;
  changes_tx_.send(++changes_);
}

std::uint64_t RangeBook::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

boost::asio::awaitable<void> RangeBook::wait_for_change(std::uint64_t seen) const {
  (void)co_await changes_rx_.wait_for_value([seen](std::uint64_t count) { return count != seen; });
}

void RangeBook::settle(std::size_t slot, std::uint64_t length) {
  // The end is inclusive: a start of 1000 and a length of 500 give the end 1499.
  set_end(slot, start_[slot].start + length - 1);
  set_written(slot, length);
}

void RangeBook::note_file_changed(FileChange seen, std::optional<std::uint64_t> total) {
  {
    std::lock_guard lock(mutex_);
    if (!change_seen_) {
      change_seen_ = seen;
      total_seen_ = total;
    } else if (*change_seen_ != seen || total_seen_ != total) {
      // Two answers that both differ in size, one giving 1000 and one 2000, do not agree on the
      // new file, so they become More and total_seen() returns none.
      change_seen_ = FileChange::More;
    }
  }
  // Set after the details, so that whoever sees the flag also finds what changed.
  file_changed_.store(true);
}

FileChange RangeBook::change_seen() const {
  std::lock_guard lock(mutex_);
  return change_seen_.value_or(FileChange::More);
}

std::optional<std::uint64_t> RangeBook::total_seen() const {
  std::lock_guard lock(mutex_);
  if (change_seen_ != FileChange::Size) return std::nullopt;
  return total_seen_;
}

bool RangeBook::take_whole_body(std::size_t slot) {
  if (!whole_body_allowed()) return false;
  std::size_t none = kNone;
  // Only the first exchange finds kNone; any later call, even for the same slot, gets false.
  if (!whole_slot_.compare_exchange_strong(none, slot)) return false;
  // The whole body starts at byte 0, so progress made inside the old range no longer counts.
  set_written(slot, 0);
  return true;
}

bool RangeBook::fold_ranges(DownloadJob& j) const {
  bool changed = false;
  const std::size_t taker = whole_slot_.load();
  if (taker != kNone) {
    // One range over the whole file, counted by the transfer that took it over.
    if (j.chunks.size() != 1 || j.chunks[0].start != 0 || j.chunks[0].end != whole_total_ - 1) {
      j.chunks.assign(1, ChunkState{});
      j.chunks[0].end = whole_total_ - 1;
      j.chunk_count = 1;
      changed = true;
    }
    const std::uint64_t w = written(taker);
    if (j.chunks[0].written != w) {
      j.chunks[0].written = w;
      changed = true;
    }
  } else {
    // The shorter length bounds the loop, so neither list is read past its end.
    const std::size_t n = std::min(j.chunks.size(), size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t w = written(i);
      const std::uint64_t e = ends_[i].load(std::memory_order_relaxed);
      if (j.chunks[i].written != w || j.chunks[i].end != e) {
        j.chunks[i].written = w;
        j.chunks[i].end = e;
        changed = true;
      }
    }
  }
  if (changed) j.updated_at = unix_now();
  return changed;
}

bool RangeBook::fold_into(DownloadJob& j) const {
  bool changed = fold_ranges(j);
  std::uint64_t total = 0;
  for (const auto& c : j.chunks) total += c.written;
  if (j.downloaded_bytes != total) {
    j.downloaded_bytes = total;
    // fold_ranges has already set the time when it changed something.
    if (!changed) j.updated_at = unix_now();
    changed = true;
  }
  return changed;
}

}  // namespace wendrill_core
