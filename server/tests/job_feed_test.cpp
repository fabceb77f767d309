// The main window's job feed on a real engine: the first look takes every job, later
// looks only the jobs that events named, nothing while nothing changes; jobs removed or
// restored without an event are found through the registry's count; a reader that falls
// more than the channel's 256 slots behind starts anew from a full copy.
#include "app/job_feed.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "job/job_ops.h"
#include "runtime/task.h"
#include "support/engine_harness.h"

namespace wendrill {
namespace {

namespace wc = wendrill_core;

wc::DownloadJob finished(int n) {
  wc::DownloadJob j;
  j.id = wc::Uuid::new_v4();
  j.filename = "done-" + std::to_string(n) + ".bin";
  j.url = "https://example.com/" + j.filename;
  j.save_path = "/tmp/" + j.filename;
  j.status = wc::JobStatus::Completed;
  j.total_bytes = 1000;
  j.downloaded_bytes = 1000;
  j.created_at = 1'700'000'000 + n;
  return j;
}

TEST(JobFeed, CopiesOnlyWhatEventsNameAndFollowsRemovalsAndLosses) {
  wendrill_test::EngineHarness harness;
  const wc::Engine& engine = harness.engine();
  std::vector<wc::DownloadJob> seeded;
  for (int n = 0; n < 20; ++n) {
    seeded.push_back(finished(n));
    wc::restore_job(engine, seeded.back());
  }
  JobFeed feed(engine);

  // The first look: every job, newest created first.
  JobChanges first = feed.take();
  EXPECT_TRUE(first.everything);
  ASSERT_EQ(first.jobs.size(), 20u);
  EXPECT_EQ(first.jobs.front().id, seeded.back().id);
  EXPECT_TRUE(first.gone.empty());

  // Nothing happens: nothing is copied, however often the reader looks.
  for (int i = 0; i < 3; ++i) {
    JobChanges idle = feed.take();
    EXPECT_FALSE(idle.everything);
    EXPECT_TRUE(idle.jobs.empty());
    EXPECT_TRUE(idle.gone.empty());
  }

  // One job changes twice: one copy, its current record.
  const wc::Uuid changed = seeded[7].id;
  ASSERT_TRUE(wc::set_job_speed_limit(engine, changed, 4096).ok());
  ASSERT_TRUE(wc::set_job_speed_limit(engine, changed, 8192).ok());
  JobChanges one = feed.take();
  EXPECT_FALSE(one.everything);
  ASSERT_EQ(one.jobs.size(), 1u);
  EXPECT_EQ(one.jobs[0].id, changed);
  EXPECT_EQ(one.jobs[0].speed_limit_bps, 8192u);
  EXPECT_TRUE(feed.take().jobs.empty());

  // Removing publishes nothing, restoring neither: both are found all the same.
  ASSERT_TRUE(harness.remove(seeded[3].id, false).ok());
  const wc::DownloadJob late = finished(100);
  wc::restore_job(engine, late);
  JobChanges members = feed.take();
  EXPECT_FALSE(members.everything);
  ASSERT_EQ(members.gone.size(), 1u);
  EXPECT_EQ(members.gone[0], seeded[3].id);
  ASSERT_EQ(members.jobs.size(), 1u);
  EXPECT_EQ(members.jobs[0].id, late.id);
  // A job removed right after its event is gone, not copied.
  ASSERT_TRUE(wc::set_job_speed_limit(engine, seeded[4].id, 1024).ok());
  ASSERT_TRUE(harness.remove(seeded[4].id, false).ok());
  JobChanges removed = feed.take();
  EXPECT_TRUE(removed.jobs.empty());
  ASSERT_EQ(removed.gone.size(), 1u);
  EXPECT_EQ(removed.gone[0], seeded[4].id);
  EXPECT_TRUE(feed.take().gone.empty());

  // More events than the channel holds: the reader is given everything once, then goes
  // on with single changes.
  for (std::uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(wc::set_job_speed_limit(engine, changed, 1000 + i).ok());
  JobChanges lost = feed.take();
  EXPECT_TRUE(lost.everything);
  EXPECT_EQ(lost.jobs.size(), 19u);  // 20 - 2 removed + 1 restored
  const auto held = std::find_if(lost.jobs.begin(), lost.jobs.end(), [&](const auto& j) { return j.id == changed; });
  ASSERT_NE(held, lost.jobs.end());
  EXPECT_EQ(held->speed_limit_bps, 1299u);
  ASSERT_TRUE(wc::set_job_speed_limit(engine, changed, 7).ok());
  JobChanges after = feed.take();
  EXPECT_FALSE(after.everything);
  ASSERT_EQ(after.jobs.size(), 1u);
  EXPECT_EQ(after.jobs[0].speed_limit_bps, 7u);
}

}  // namespace
}  // namespace wendrill
