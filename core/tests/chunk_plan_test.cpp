/*
 * Checks how a download is split into byte ranges and how long a range counts as. The table feeds
 * plan_chunks sizes, requested counts and range support, then tests rules common to the plans
 * before comparing exact ranges.
 */
#include <gtest/gtest.h>

#include "transfer/chunk_plan.h"

using namespace wendrill_core;

namespace {

struct PlanCase {
  std::optional<std::uint64_t> total;
  std::uint32_t requested;
  bool ranges;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;  // empty: only check the count
  std::size_t count;
};

TEST(ChunkPlan, Table) {
  // The count can come out below the request: 1048576 bytes with 8 requested give 4 ranges of
  // 262144. A remainder goes to the last range, so 1000000 in 3 ends with 333334 bytes.
  const std::vector<PlanCase> cases = {
      {102400, 8, true, {{0, 102399}}, 1},
      {1048576, 8, true, {{0, 262143}, {262144, 524287}, {524288, 786431}, {786432, 1048575}}, 4},
      {1000000, 8, true, {{0, 333332}, {333333, 666665}, {666666, 999999}}, 3},
      {104857600, 64, true, {}, 32},
      {104857600, 0, true, {{0, 104857599}}, 1},
      {std::nullopt, 8, true, {{0, kUnknownSizeEnd}}, 1},
      {0, 8, true, {{0, kUnknownSizeEnd}}, 1},
      {5000000, 8, false, {{0, 4999999}}, 1},
      {10, 3, true, {{0, 9}}, 1},
      {~0ULL, 32, true, {}, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total ? std::to_string(*c.total) : std::string("unknown"));
    auto plan = plan_chunks(c.total, c.requested, c.ranges);
    ASSERT_EQ(plan.size(), c.count);
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].index, i);
      EXPECT_EQ(plan[i].written, 0u);
      if (i > 0) {
        EXPECT_EQ(plan[i].start, plan[i - 1].end + 1);
      }
    }
    // A total of 0 is planned like an unknown one, and 0 - 1 would wrap.
    if (c.total && *c.total > 0) {
      EXPECT_EQ(plan.back().end, *c.total - 1);
    }
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(plan[i].start, c.expected[i].first);
      EXPECT_EQ(plan[i].end, c.expected[i].second);
    }
  }
}

TEST(ChunkPlan, Lengths) {
  EXPECT_EQ(chunk_length(0, 9), 10u);
  // An end before its start counts as 1, and the full 64-bit span stays at the maximum instead of
  // wrapping to 0.
  EXPECT_EQ(chunk_length(5, 4), 1u);
  EXPECT_EQ(chunk_length(0, kUnknownSizeEnd), ~0ULL);
  EXPECT_EQ(chunk_length(0, ~0ULL), ~0ULL);
  EXPECT_TRUE(chunk_complete(ChunkState{0, 0, 9, 10}));
  EXPECT_FALSE(chunk_complete(ChunkState{0, 0, 9, 9}));
}

}  // namespace
