// The finishing steps of whole file downloads: checksum files beside the link, expected
// and computed checksums, sorting by type without replacing files, the scan step.
#include <gtest/gtest.h>

#include "engine/engine_settings.h"
#include "job/job_ops.h"
#include "records/sort_rule.h"
#include "support/byte_pattern.h"
#include "support/engine_harness.h"
#include "support/http_test_server.h"
#include "support/programs.h"
#include "support/temp_dir.h"

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSize = 200000;

// The first word of a coreutils digest program's output for `data`.
std::string coreutils_digest(const std::string& program, const fs::path& file) {
  auto r = run_program({program, file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, r.out.find(' '));
}

PostOptions options(bool find, bool always = false, bool scan = false) {
  PostOptions o;
  o.auto_find_checksum = find;
  o.always_checksum = always;
  o.scan_defender = scan;
  return o;
}

struct Finishing {
  Finishing() {
    server.on("/f.bin", pattern_handler({.size = kSize}));
    write_file(reference.path() / "f.bin", pattern_bytes(0, kSize));
  }
  DownloadJob run(NewDownload r) {
    if (r.url.empty()) r.url = server.url("/f.bin");
    auto job = h.create(r);
    return h.wait_for(
        job.id, [](const DownloadJob& j) { return !is_active(j.status); }, 20s, "the end");
  }
  fs::path reference_file() const { return reference.path() / "f.bin"; }

  HttpTestServer server;
  EngineHarness h;
  TempDir reference{"wendrill-ref"};
};

TEST(Finishing, ChecksumFileBesideTheLinkVerifies) {
  Finishing f;
  const std::string sha = coreutils_digest("sha256sum", f.reference_file());
  f.server.on("/f.bin.sha256", status_handler(200, sha + "  f.bin\n"));
  set_post_options(f.h.engine(), options(true));
  NewDownload r;
  r.url = f.server.url("/f.bin?token=abc#part");
  const DownloadJob j = f.run(r);
  ASSERT_EQ(j.status, JobStatus::Completed) << describe(j);
  EXPECT_EQ(j.checksum, "sha256:" + sha);
  EXPECT_EQ(j.checksum_state, "verified");
  EXPECT_FALSE(j.expected_checksum);
}

TEST(Finishing, ChecksumFilesAreTriedInOrderAndUnusableOnesSkipped) {
  Finishing f;
  const std::string md5 = coreutils_digest("md5sum", f.reference_file());
  const std::string sha = coreutils_digest("sha256sum", f.reference_file());
  // Too long by its declared length, then a form whose first word is no digest.
  f.server.on("/f.bin.sha256", status_handler(200, sha + std::string(5000, ' ')));
  f.server.on("/f.bin.sha256sum", status_handler(200, "SHA256 (f.bin) = " + sha + "\n"));
  f.server.on("/f.bin.md5", status_handler(200, md5 + "\n"));
  set_post_options(f.h.engine(), options(true));
  const DownloadJob j = f.run({});
  ASSERT_EQ(j.status, JobStatus::Completed) << describe(j);
  EXPECT_EQ(j.checksum, "md5:" + md5);
  EXPECT_EQ(j.checksum_state, "verified");
  std::vector<std::string> asked;
  for (const auto& req : f.server.requests()) {
    if (req.path != "/f.bin") asked.push_back(req.target);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"/f.bin.sha256", "/f.bin.sha256sum", "/f.bin.md5"}));
}

TEST(Finishing, WrongExpectedChecksumIsAMismatchAndStillCompletes) {
  Finishing f;
  NewDownload r;
  r.expected_checksum = "sha256:" + std::string(64, '0');
  const DownloadJob j = f.run(r);
  ASSERT_EQ(j.status, JobStatus::Completed) << describe(j);
  EXPECT_EQ(j.checksum_state, "mismatch");
  EXPECT_EQ(j.checksum, "sha256:" + coreutils_digest("sha256sum", f.reference_file()));
}

TEST(Finishing, ComputedChecksumAndUnavailableScanner) {
  Finishing f;
  // No scanner anywhere: the scan step says so and the job completes.
  ::setenv("ProgramData", f.reference.path().c_str(), 1);
  ::setenv("ProgramFiles", f.reference.path().c_str(), 1);
  set_post_options(f.h.engine(), options(false, true, true));
  NewDownload r;
  r.auto_delete_after_secs = 3600;
  const DownloadJob j = f.run(r);
  ASSERT_EQ(j.status, JobStatus::Completed) << describe(j);
  EXPECT_EQ(j.checksum, "sha256:" + coreutils_digest("sha256sum", f.reference_file()));
  EXPECT_EQ(j.checksum_state, "computed");
  EXPECT_EQ(j.scan_state, "unavailable");
  EXPECT_FALSE(j.phase);
  EXPECT_EQ(j.eta_secs, 0u);
  ASSERT_TRUE(j.completed_at && j.delete_after);
  EXPECT_EQ(*j.delete_after, *j.completed_at + 3600);
  EXPECT_EQ(j.downloaded_bytes, kSize);
}

TEST(Finishing, SortMoveOntoATakenNameTakesTheNextFreeOne) {
  Finishing f;
  PostOptions sorting;
  sorting.sort_rules = default_sort_rules();
  sorting.default_dir = f.h.download_dir();
  set_post_options(f.h.engine(), sorting);
  const fs::path videos = f.h.download_dir() / "Videos";
  fs::create_directories(videos);
  write_file(videos / "clip.mkv", "mine");
  NewDownload r;
  r.filename = "clip.mkv";
  r.auto_sort = true;
  const DownloadJob j = f.run(r);
  ASSERT_EQ(j.status, JobStatus::Completed) << describe(j);
  EXPECT_EQ(fs::path(j.save_path), videos / "clip (1).mkv");
  EXPECT_EQ(j.filename, "clip (1).mkv");
  EXPECT_EQ(read_file(videos / "clip.mkv"), "mine");
  EXPECT_TRUE(read_file(j.save_path) == pattern_bytes(0, kSize));
  EXPECT_FALSE(fs::exists(f.h.download_dir() / "clip.mkv"));
}

}  // namespace
