#pragma once
// The range book: one object per download run that keeps its progress. It holds every
// range (or stream segment) of the record, which of them are still pending, how many a
// transfer has claimed, and the bytes written into each; the run monitor
// (transfer/run_monitor.h) folds it into the record on each tick. A stream's transfers count the bytes of segments
// still arriving in the record itself; a segment's bytes enter the book once it is whole.
//
// Thread contract: any transfer may claim and hand back ranges from any thread (under
// the book's mutex, once per range); a transfer told to wait for a range parks on the
// book's change, which a range handed back or released wakes. The byte counts and ends
// are the hot path: a transfer sets its own range's slot with relaxed atomics, so nothing
// is locked, allocated or woken per piece; the monitor reads the slots whenever it folds
// (under the record's lock, which the book does not take), and sees each count at most a
// few pieces late. allow_whole_body is called before any transfer starts.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/thread_annotations.h"
#include "records/download_job.h"
#include "transfer/served_file.h"
#include "runtime/watch.h"

namespace wendrill_core {

// One range as the transfer that claimed it holds it.
struct RangeClaim {
  std::size_t slot = 0;  // the range's position in the record's list
  ChunkState range;      // with the bytes written so far
};

class RangeBook {
 public:
  // Every range of `ranges` not yet complete is pending, in list order.
  explicit RangeBook(std::vector<ChunkState> ranges);
  RangeBook(const RangeBook&) = delete;
  RangeBook& operator=(const RangeBook&) = delete;

  std::size_t size() const { return written_.size(); }

  enum class Claim { Range, Wait, Done };

  // The first pending range, when `accept` takes its missing bytes (called under the
  // book's mutex); Wait while none is pending but some is still claimed (it may come
  // back), Done when none is pending and none claimed or `accept` refused.
  template <class Accept>
  Claim claim(RangeClaim& out, Accept&& accept) {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return claimed_ != 0 ? Claim::Wait : Claim::Done;
    const std::size_t slot = pending_.front();
    ChunkState range = current(slot);
    if (!accept(missing(range))) return Claim::Done;
    pending_.pop_front();
    ++claimed_;
    out = RangeClaim{slot, range};
    return Claim::Range;
  }
  // The first pending range; none when none is left.
  std::optional<RangeClaim> claim();
  // A claimed range goes back to the front of the queue with its progress, for another
  // transfer to finish.
  void hand_back(std::size_t slot);
  // A claimed range is no longer held: finished, or its transfer ended.
  void release(std::size_t slot);

  // Counts the ranges handed back and released: what a claim told to Wait waits on.
  // Read it before that claim.
  std::uint64_t changes() const;
  // Returns once the count is no longer `seen` (at once when it already moved on).
  boost::asio::awaitable<void> wait_for_change(std::uint64_t seen) const;

  // Hot path: bytes written into the slot's range.
  void add_written(std::size_t slot, std::uint64_t n) { written_[slot].fetch_add(n, std::memory_order_relaxed); }
  void set_written(std::size_t slot, std::uint64_t n) { written_[slot].store(n, std::memory_order_relaxed); }
  std::uint64_t written(std::size_t slot) const { return written_[slot].load(std::memory_order_relaxed); }
  // An open-ended range may end early; a stream segment's end is known once it is whole.
  void set_end(std::size_t slot, std::uint64_t end) { ends_[slot].store(end, std::memory_order_relaxed); }

  // A whole-or-nothing range (a stream segment) is whole with `length` bytes.
  void settle(std::size_t slot, std::uint64_t length);

  // A server that answers a ranged request with the whole body ignores ranges: the first
  // transfer that gets such an answer takes the whole file of `total` bytes over (true
  // for it only) and every other range ends as covered. Only for books set up with
  // allow_whole_body.
  void allow_whole_body(std::uint64_t total) { whole_total_ = total; }
  bool whole_body_allowed() const { return whole_total_ != 0; }
  std::uint64_t whole_total() const { return whole_total_; }
  bool take_whole_body(std::size_t slot);
  bool whole_body_taken() const { return whole_slot_.load() != kNone; }
  // True when another range's transfer took the whole file over.
  bool covered_by_other(std::size_t slot) const {
    const std::size_t taker = whole_slot_.load();
    return taker != kNone && taker != slot;
  }

  // An answer showed that the server now has another file: every transfer stops, and the
  // run starts the file again. `seen` tells what differed, and for a size alone the size
  // the answer gave; answers that differ in different ways count as More.
  void note_file_changed(FileChange seen = FileChange::More, std::optional<std::uint64_t> total = std::nullopt);
  bool file_changed() const { return file_changed_.load(); }
  // What the answers that differed had in common (More before any differed).
  FileChange change_seen() const;
  std::optional<std::uint64_t> total_seen() const;

  // Answers that name the known file by another ETag with the same date and size, and
  // then again by the known ETag: nodes behind a balancer tag the same bytes each their
  // own way, so from then on the run compares the dates only (the record keeps the ETag
  // first met, which a later run's probe asks for again).
  void note_other_tag() { other_tag_.store(true); }
  void note_known_tag() {
    if (other_tag_.load()) tags_differ_.store(true);
  }
  void note_tags_differ() { tags_differ_.store(true); }
  bool tags_differ() const { return tags_differ_.load(); }

  // Writes the ranges' counts and ends into the record; true when something changed
  // (updated_at then moves on).
  // downloaded_bytes is left to the caller.
  bool fold_ranges(DownloadJob& job) const;
  // fold_ranges, and downloaded_bytes as the sum of the ranges' counts.
  bool fold_into(DownloadJob& job) const;

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  RangeBook(std::vector<ChunkState> ranges,
            std::pair<WatchSender<std::uint64_t>, WatchReceiver<std::uint64_t>> changes);
  static std::uint64_t missing(const ChunkState& c);
  ChunkState current(std::size_t slot) const;

  const std::vector<ChunkState> start_;  // the ranges as the run started
  std::vector<std::atomic<std::uint64_t>> written_;
  std::vector<std::atomic<std::uint64_t>> ends_;
  std::uint64_t whole_total_ = 0;  // set before the transfers start
  std::atomic<std::size_t> whole_slot_{kNone};
  std::atomic<bool> file_changed_{false};
  std::optional<FileChange> change_seen_ GUARDED_BY(mutex_);
  std::optional<std::uint64_t> total_seen_ GUARDED_BY(mutex_);
  std::atomic<bool> other_tag_{false};
  std::atomic<bool> tags_differ_{false};

  mutable std::mutex mutex_;
  std::deque<std::size_t> pending_ GUARDED_BY(mutex_);  // taken from the front, handed back to the front
  std::size_t claimed_ GUARDED_BY(mutex_) = 0;
  std::uint64_t changes_ GUARDED_BY(mutex_) = 0;
  // Carries changes_, sent under mutex_; waiters park on the receiver.
  WatchSender<std::uint64_t> changes_tx_;
  WatchReceiver<std::uint64_t> changes_rx_;
};

}  // namespace wendrill_core
