// The Files page's list and clean-up times.
#include "ui/files_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "ui/local_time.h"

namespace {

using namespace wendrill::ui;

// Keep n to one digit: it is the last of the id's twelve final digits, and 10 would make the id
// too long to parse.
Job job(int n, JobStatus status, std::optional<std::int64_t> delete_after = std::nullopt) {
  Job j;
  j.id = JobId::parse("00000000-0000-4000-8000-00000000000" + std::to_string(n)).value();
  j.filename = "file" + std::to_string(n);
  j.status = status;
  j.delete_after = delete_after;
  return j;
}

// TZ belongs to the whole process, so each test starts in UTC and the earlier zone is put back
// afterwards.
class FilesModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied, because setenv may invalidate the pointer from getenv.
    if (tz) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      // An unset TZ differs from an empty one, so it is removed again.
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_tz_;
};

TEST_F(FilesModelTest, CompletedJobsKeepTheListOrder) {
  const std::vector<Job> jobs = {job(1, JobStatus::Completed), job(2, JobStatus::Downloading),
                                 job(3, JobStatus::Cancelled), job(4, JobStatus::Completed), job(5, JobStatus::Failed)};
  const auto done = completed_jobs(jobs);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].filename, "file1");
  EXPECT_EQ(done[1].filename, "file4");
  const auto ids = job_ids(done);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], jobs[3].id);
  EXPECT_TRUE(completed_jobs({}).empty());
}

TEST_F(FilesModelTest, CleanupLineShowsTheLocalMinuteOrKeep) {
  EXPECT_EQ(cleanup_text(job(1, JobStatus::Completed)), "Kept until you remove it");
  // 1741097159 is 14:05:59 UTC: the seconds are dropped, not rounded up.
  EXPECT_EQ(cleanup_text(job(1, JobStatus::Completed, 1741097159)), "Auto-delete at 2025-03-04 14:05");
  // POSIX offsets count westward, so -5:30 is ahead of UTC, and 14:05 becomes 19:35.
  setenv("TZ", "IST-5:30", 1);  // a POSIX zone string: needs no zone files
  tzset();
  EXPECT_EQ(cleanup_text(job(1, JobStatus::Completed, 1741097159)), "Auto-delete at 2025-03-04 19:35");
  // Beyond the calendar: the plain number of seconds.
  const auto huge = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(cleanup_text(job(1, JobStatus::Completed, huge)), "Auto-delete at " + std::to_string(huge));
  // Still in the +5:30 zone, where second 0 is 05:30 on the same day.
  EXPECT_EQ(local_time_text(0, "%Y-%m-%d"), "1970-01-01");
}

}  // namespace
