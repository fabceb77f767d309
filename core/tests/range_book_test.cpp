#include <gtest/gtest.h>

#include <memory>

#include "transfer/range_book.h"
#include "runtime/task.h"

using namespace wendrill_core;

namespace {

std::vector<ChunkState> ranges(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> spans,
                               std::initializer_list<std::uint64_t> written) {
  std::vector<ChunkState> out;
  std::uint32_t index = 0;
  auto w = written.begin();
  for (const auto& [start, end] : spans) {
    out.push_back(ChunkState{.index = index++, .start = start, .end = end, .written = w != written.end() ? *w++ : 0});
  }
  return out;
}

DownloadJob record_of(const std::vector<ChunkState>& chunks) {
  DownloadJob j;
  j.chunks = chunks;
  j.chunk_count = static_cast<std::uint32_t>(chunks.size());
  for (const auto& c : chunks) j.downloaded_bytes += c.written;
  return j;
}

// Complete ranges are never claimed; a range handed back comes first again, with the
// bytes its transfer wrote; Wait holds while a claimed range may still come back.
TEST(RangeBook, ClaimsPendingRangesAndTakesThemBack) {
  RangeBook book(ranges({{0, 99}, {100, 199}, {200, 299}}, {100, 10, 0}));
  auto always = [](std::uint64_t) { return true; };
  RangeClaim a;
  ASSERT_EQ(book.claim(a, always), RangeBook::Claim::Range);
  EXPECT_EQ(a.slot, 1u);
  EXPECT_EQ(a.range.written, 10u);
  RangeClaim b;
  ASSERT_EQ(book.claim(b, always), RangeBook::Claim::Range);
  EXPECT_EQ(b.slot, 2u);
  RangeClaim none;
  EXPECT_EQ(book.claim(none, always), RangeBook::Claim::Wait);

  book.add_written(a.slot, 40);
  book.hand_back(a.slot);
  RangeClaim again;
  ASSERT_EQ(book.claim(again, [](std::uint64_t missing) { return missing == 50; }), RangeBook::Claim::Range);
  EXPECT_EQ(again.slot, 1u);
  EXPECT_EQ(again.range.written, 50u);
  book.release(again.slot);
  book.release(b.slot);
  EXPECT_EQ(book.claim(none, always), RangeBook::Claim::Done);
  EXPECT_FALSE(book.claim().has_value());
}

// Runs what is ready on a context nobody else drives.
void run_ready(asio::io_context& io) {
  io.restart();
  io.poll();
}

asio::awaitable<void> wait_change(const RangeBook* book, std::uint64_t seen, std::shared_ptr<bool> woken) {
  co_await book->wait_for_change(seen);
  *woken = true;
}

// A claim told to Wait parks on the book until the claimed range comes back (and is
// there to take) or its claim ends (and nothing is left); a change before the wait does
// not park it at all.
TEST(RangeBook, AWaitingClaimWakesWhenARangeComesBackOrItsClaimEnds) {
  struct Case {
    const char* name;
    bool hand_back;
    RangeBook::Claim then;
  };
  const Case cases[] = {{"handed back", true, RangeBook::Claim::Range}, {"released", false, RangeBook::Claim::Done}};
  auto always = [](std::uint64_t) { return true; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RangeBook book(ranges({{0, 99}}, {0}));
    RangeClaim held;
    ASSERT_EQ(book.claim(held, always), RangeBook::Claim::Range);
    const std::uint64_t seen = book.changes();
    RangeClaim next;
    ASSERT_EQ(book.claim(next, always), RangeBook::Claim::Wait);
    auto woken = std::make_shared<bool>(false);
    spawn(io, wait_change(&book, seen, woken));
    run_ready(io);
    EXPECT_FALSE(*woken) << "woken with nothing changed";
    if (c.hand_back) {
      book.hand_back(held.slot);
    } else {
      book.release(held.slot);
    }
    run_ready(io);
    EXPECT_TRUE(*woken);
    EXPECT_EQ(book.claim(next, always), c.then);
    auto late = std::make_shared<bool>(false);
    spawn(io, wait_change(&book, seen, late));
    run_ready(io);
    EXPECT_TRUE(*late) << "a change before the wait was missed";
  }
}

TEST(RangeBook, RefusedClaimLeavesTheRangePending) {
  RangeBook book(ranges({{0, 99}}, {}));
  RangeClaim c;
  EXPECT_EQ(book.claim(c, [](std::uint64_t) { return false; }), RangeBook::Claim::Done);
  ASSERT_TRUE(book.claim().has_value());
}

// The fold writes counts and early ends into the record and says whether anything moved.
TEST(RangeBook, FoldsCountsAndEndsIntoTheRecord) {
  const auto start = ranges({{0, 99}, {100, 199}}, {0, 0});
  RangeBook book(start);
  DownloadJob j = record_of(start);
  EXPECT_FALSE(book.fold_into(j));
  book.add_written(0, 30);
  book.add_written(1, 100);
  book.set_end(0, 29);
  EXPECT_TRUE(book.fold_into(j));
  EXPECT_EQ(j.chunks[0].written, 30u);
  EXPECT_EQ(j.chunks[0].end, 29u);
  EXPECT_EQ(j.chunks[1].written, 100u);
  EXPECT_EQ(j.downloaded_bytes, 130u);
  EXPECT_FALSE(book.fold_into(j));
}

// The first transfer that gets the whole body takes the file over: the record then holds
// one range over the whole file with that transfer's count, and the other ranges are
// covered; a book without a known size never allows it.
TEST(RangeBook, WholeBodyTakeoverFoldsToOneRange) {
  const auto start = ranges({{0, 99}, {100, 199}, {200, 299}}, {50, 20, 0});
  RangeBook book(start);
  EXPECT_FALSE(book.take_whole_body(1));
  book.allow_whole_body(300);
  ASSERT_TRUE(book.take_whole_body(1));
  EXPECT_FALSE(book.take_whole_body(2));
  EXPECT_TRUE(book.covered_by_other(2));
  EXPECT_FALSE(book.covered_by_other(1));
  book.add_written(1, 120);
  DownloadJob j = record_of(start);
  EXPECT_TRUE(book.fold_into(j));
  ASSERT_EQ(j.chunks.size(), 1u);
  EXPECT_EQ(j.chunk_count, 1u);
  EXPECT_EQ(j.chunks[0], (ChunkState{.index = 0, .start = 0, .end = 299, .written = 120}));
  EXPECT_EQ(j.downloaded_bytes, 120u);
}

// A stream segment enters the table only when whole; folding the table leaves the byte
// total, which the stream's transfers keep in the record, as it is.
TEST(RangeBook, SettledSegmentEntersTheTableWhole) {
  const auto start = ranges({{0, 0}, {0, 0}}, {});
  RangeBook book(start);
  DownloadJob j = record_of(start);
  j.downloaded_bytes = 150;  // 80 of the settled segment, 70 of one still arriving
  book.settle(1, 80);
  EXPECT_TRUE(book.fold_ranges(j));
  EXPECT_EQ(j.chunks[1], (ChunkState{.index = 1, .start = 0, .end = 79, .written = 80}));
  EXPECT_EQ(j.chunks[0].written, 0u);
  EXPECT_EQ(j.downloaded_bytes, 150u);
  EXPECT_FALSE(book.fold_ranges(j));
}

}  // namespace
