// The WebSocket's progress frame: its golden text, the percentage's forms, and what it
// takes from the job's record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "api/progress_frame.h"
#include "app_records/job_progress.h"

namespace wendrill {
namespace {

using wendrill_core::DownloadJob;
using wendrill_core::JobKind;
using wendrill_core::JobStatus;
using wendrill_core::Uuid;

// A frame whose only variable part is the percentage, so two frames can be compared key by key.
// The other values are chosen for the golden text: the upper-case id must come out in lower case,
// and the quote in the names must be escaped.
JobProgress sample_progress(double pct) {
  JobProgress p;
  p.id = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E").value();
  p.status = JobStatus::Downloading;
  p.downloaded_bytes = 50;
  p.total_bytes = 100;
  p.speed_bps = 7;
  // Index, first byte, last byte, bytes written: the end is inclusive, so 0 to 99 covers the 100
  // bytes of the total.
  p.chunks = {{0, 0, 99, 50}};
  p.filename = "a\"b.bin";
  p.save_path = "/d/a\"b.bin";
  p.progress_pct = pct;
  return p;
}

TEST(JobProgressJson, GoldenAndPercentForms) {
  // Fixes the order of the keys as well as their values. Optional fields left unset are written as
  // null rather than left out, and a whole percentage keeps its decimal, 50.0.
  EXPECT_EQ(progress_to_json(sample_progress(50)),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","status":"downloading","downloaded_bytes":50,)"
            R"("total_bytes":100,"speed_bps":7,"eta_secs":null,"chunks":[{"index":0,"start":0,"end":99,"written":50}],)"
            R"("error":null,"filename":"a\"b.bin","save_path":"/d/a\"b.bin","speed_limit_bps":null,)"
            R"("progress_pct":50.0,"link_expired":false})");
  struct Case {
    // JSON has no NaN or infinity, so those must go out as null; finite values pass unclamped, 150
    // included.
    double pct;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {50.0, "50.0"},
      {150.0, "150.0"},
      {100.0 / 3.0, "33.333333333333336"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    const std::string text = progress_to_json(sample_progress(c.pct));
    const std::string expected = std::string("\"progress_pct\":") + c.text + ",\"link_expired\":false}";
    // The sizes are unsigned: with a text shorter than the expected ending, the subtraction below
    // would wrap round and substr would throw.
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << c.pct;
    // Every other key is unchanged by the value of the percentage.
    EXPECT_EQ(text.substr(0, text.find("\"progress_pct\"")),
              progress_to_json(sample_progress(1)).substr(0, text.find("\"progress_pct\"")));
  }
}

TEST(JobProgressJson, BuiltFromTheJob) {
  DownloadJob job;
  job.id = Uuid::new_v4();
  job.status = JobStatus::Paused;
  job.downloaded_bytes = 150;
  // More bytes than the total, to show that the percentage is passed on as computed: 150 / 100 *
  // 100 = 150.
  job.total_bytes = 100;
  job.speed_bps = 3;
  job.eta_secs = 9;
  job.chunks = {{0, 0, 99, 150}};
  job.error = "e";
  job.filename = "f";
  job.save_path = "p";
  job.speed_limit_bps = 1024;
  job.link_expired = true;
  const JobProgress p = progress_from_job(job);
  EXPECT_EQ(p.id, job.id);
  EXPECT_EQ(p.status, job.status);
  EXPECT_EQ(p.chunks, job.chunks);
  EXPECT_EQ(p.eta_secs, job.eta_secs);
  EXPECT_EQ(p.error, job.error);
  EXPECT_EQ(p.speed_limit_bps, job.speed_limit_bps);
  EXPECT_TRUE(p.link_expired);
  EXPECT_EQ(p.progress_pct, 150.0);  // not clamped

  job.downloaded_bytes = 1;
  job.total_bytes = 3;
  // An exact comparison of doubles, so the expected value is computed in the same order, division
  // first.
  EXPECT_EQ(progress_from_job(job).progress_pct, 1.0 / 3.0 * 100.0);
  // A total of zero must give 0 rather than a division by zero, and so must an unknown total.
  job.total_bytes = 0;
  EXPECT_EQ(progress_from_job(job).progress_pct, 0.0);
  job.total_bytes.reset();
  EXPECT_EQ(progress_from_job(job).progress_pct, 0.0);
  EXPECT_NE(progress_to_json(progress_from_job(job)).find(R"("total_bytes":null,)"), std::string::npos);

  job.kind = JobKind::Hls;
  job.total_bytes = 10;  // a stream counts segments, not bytes
  job.segments_total = 0;
  EXPECT_EQ(progress_from_job(job).progress_pct, 0.0);
  // 2 of 8 segments make 25 percent; the byte fields, 1 of 10, would have given 10.
  job.segments_total = 8;
  job.segments_done = 2;
  EXPECT_EQ(progress_from_job(job).progress_pct, 25.0);
}

TEST(JobProgressJson, ReadsWhatItWrites) {
  const JobProgress p = sample_progress(50);
  EXPECT_EQ(progress_from_json(progress_to_json(p)).value(), p);
  // A share that went out as null reads as 0; every key is required.
  auto nulled = progress_from_json(progress_to_json(sample_progress(std::nan(""))));
  ASSERT_TRUE(nulled);
  EXPECT_EQ(nulled->progress_pct, 0.0);
  std::string text = progress_to_json(p);
  // Cuts the last key out together with its leading comma, so the text is still valid JSON and the
  // reader can refuse it only for the missing key.
  text.replace(text.find(",\"link_expired\":false"), std::string(",\"link_expired\":false").size(), "");
  EXPECT_FALSE(progress_from_json(text));
}

}  // namespace
}  // namespace wendrill
