// The resume mark beside a downloading file belongs to the job that made it: whatever
// else is at "<path>.wendrill" (a finished download of that name, the user's own file,
// another job's mark) is never written over or deleted, and new names keep clear of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "engine/resume_mark.h"
#include "job/job_ops.h"
#include "support/byte_pattern.h"
#include "support/engine_harness.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

TEST(ResumeMark, OnlyTheJobThatMadeItReplacesOrDeletesIt) {
  const Uuid job = Uuid::new_v4();
  const std::string url = "http://127.0.0.1:9/f.bin";
  const std::string other_job = "job " + Uuid::new_v4().to_string() + "\nurl " + url + "\netag \"old\"\n";
  struct Case {
    const char* name;
    std::optional<std::string> there;  // the bytes at the mark's place; none: nothing there
    bool folder = false;               // a folder at the mark's place
    bool own = false;                  // the job may replace and delete it
    bool link = false;                 // `there` lies elsewhere; a link to it at the mark's place
  };
  const Case cases[] = {
      {"nothing there", std::nullopt, false, true},
      {"the job's own mark", "job " + job.to_string() + "\nurl " + url + "\netag \"old\"\n", false, true},
      {"a file with the job's link and no job line", "url " + url + "\netag \"old\"\n"},
      {"a link to a mark naming the job", "job " + job.to_string() + "\nurl " + url + "\n", false, false, true},
      {"an older mark of another link", "url http://127.0.0.1:9/g.bin\netag \"old\"\n"},
      {"another job's mark", other_job},
      {"the user's own file", "my notes\n"},
      {"a mark naming no valid job", "job 42\nurl " + url + "\n"},
      {"a folder", std::nullopt, true},
  };
  const ResumeMark fresh{url, {"\"new\"", std::nullopt}, job};
  const ResumeMark bare{url, {}, job};  // nothing to compare: the job's mark is dropped
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "f.bin";
    const fs::path mark = resume_mark_path(file);
    const fs::path elsewhere = dir / "elsewhere";
    auto set_up = [&] {
      fs::remove_all(mark);
      if (c.there) {
        ASSERT_TRUE(write_file(c.link ? elsewhere : mark, *c.there));
      }
      if (c.link) fs::create_symlink(elsewhere, mark);
      if (c.folder) fs::create_directory(mark);
    };
    auto left_alone = [&] {
      if (c.folder) return fs::is_directory(mark);
      if (c.link && !fs::is_symlink(mark)) return false;
      return c.there && read_file(mark) == *c.there;
    };

    set_up();
    auto written = write_resume_mark(file, fresh);
    if (c.own) {
      ASSERT_TRUE(written) << error_message(written.error());
      const auto now = read_resume_mark(file);
      ASSERT_TRUE(now);
      EXPECT_EQ(now->job, job);
      EXPECT_EQ(now->url, url);
      EXPECT_EQ(now->validators.etag, "\"new\"");
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.bin.wendrill"}) << "a file was left aside";
    } else {
      ASSERT_FALSE(written);
      EXPECT_NE(error_message(written.error()).find(mark.string()), std::string::npos)
          << error_message(written.error());
      EXPECT_TRUE(left_alone());
    }

    for (const bool by_write : {true, false}) {
      SCOPED_TRACE(by_write ? "a mark without validators" : "removed");
      set_up();
      if (by_write) {
        ASSERT_TRUE(write_resume_mark(file, bare));
      } else {
        remove_resume_mark(file, job);
      }
      if (c.own) {
        EXPECT_FALSE(fs::exists(mark));
      } else {
        EXPECT_TRUE(left_alone());
      }
    }
  }
}

// A stored paused job with its first KiB on disk, as an earlier run left it.
DownloadJob stored_paused(HttpTestServer& server, EngineHarness& h, const std::string& name, std::uint64_t size) {
  DownloadJob j = partly_written_job(h, server.url("/" + name), name, size, 1024, 1);
  j.created_at = j.updated_at = 1;
  return j;
}

TEST(ResumeMark, NewNamesKeepClearOfMarkPlacesThatAreTaken) {
  HttpTestServer server;
  PatternOptions o{.size = 1 << 20, .extra_headers = {{"ETag", "\"v1\""}}};
  server.on("/x.bin.wendrill", pattern_handler({.size = 5000}));
  server.on_any(pattern_handler(o));
  EngineHarness h;

  // A finished download named x.bin.wendrill, and the user's own r.bin.wendrill.
  const DownloadJob finished_one =
      h.wait_for_status(h.create(request_for(server.url("/x.bin.wendrill"))).id, JobStatus::Completed);
  ASSERT_EQ(finished_one.filename, "x.bin.wendrill");
  ASSERT_TRUE(write_file(h.download_dir() / "r.bin.wendrill", "my notes\n"));
  // Registered jobs whose files are not there yet: the mark place of one, the file of another.
  for (const char* name : {"y.bin", "z.bin.wendrill"}) {
    DownloadJob waiting = stored_paused(server, h, name, 4096);
    fs::remove(waiting.save_path);
    restore_job(h.engine(), waiting);
  }

  struct Case {
    const char* path;
    std::optional<std::string> name;
    const char* chosen;
  };
  const Case cases[] = {{"/x.bin", std::nullopt, "x (1).bin"},
                        {"/r.bin", std::nullopt, "r (1).bin"},
                        {"/q", "y.bin.wendrill", "y.bin (1).wendrill"},
                        {"/z.bin", std::nullopt, "z (1).bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const DownloadJob j = h.create(request_for(server.url(c.path), 1, c.name));
    EXPECT_EQ(j.filename, c.chosen);
    const DownloadJob done = h.wait_for_status(j.id, JobStatus::Completed);
    EXPECT_FALSE(fs::exists(resume_mark_path(done.save_path))) << "a completed file keeps its mark";
  }
  EXPECT_EQ(read_file(finished_one.save_path), pattern_bytes(0, 5000)) << "the finished download was written over";
  EXPECT_EQ(h.job(finished_one.id).status, JobStatus::Completed);
  EXPECT_EQ(read_file(h.download_dir() / "r.bin.wendrill"), "my notes\n");
}

TEST(ResumeMark, AFileBesideAJobThatItDidNotMakeOutlivesTheJob) {
  const std::uint64_t size = 256 * 1024;
  HttpTestServer server;
  server.on_any(pattern_handler({.size = size, .extra_headers = {{"ETag", "\"v1\""}}}));
  EngineHarness h;
  LogCapture log("wendrill_core::engine");

  // The user put files of their own where the marks of two paused downloads go, one of
  // them holding the job's link but no job line.
  const DownloadJob theirs = stored_paused(server, h, "p.bin", size);
  ASSERT_TRUE(write_file(resume_mark_path(theirs.save_path), "mine\n"));
  const DownloadJob legacy = stored_paused(server, h, "q.bin", size);
  ASSERT_TRUE(write_file(resume_mark_path(legacy.save_path), "url " + legacy.url + "\netag \"v1\"\n"));
  for (const auto& j : {theirs, legacy}) {
    restore_job(h.engine(), j);
    ASSERT_TRUE(resume_job(h.engine(), j.id));
  }
  for (const auto& j : {theirs, legacy}) {
    const DownloadJob done = h.wait_for_status(j.id, JobStatus::Completed);
    EXPECT_EQ(read_file(done.save_path), pattern_bytes(0, size));
  }
  EXPECT_EQ(log.count("could not keep the resume mark"), 2u);
  EXPECT_EQ(read_file(resume_mark_path(theirs.save_path)), "mine\n");
  EXPECT_EQ(read_file(resume_mark_path(legacy.save_path)), "url " + legacy.url + "\netag \"v1\"\n");

  for (const auto& j : {theirs, legacy}) {
    const std::string kept = read_file(resume_mark_path(j.save_path));
    ASSERT_TRUE(h.remove(j.id, true));
    EXPECT_FALSE(fs::exists(j.save_path));
    EXPECT_EQ(read_file(resume_mark_path(j.save_path)), kept) << "removing the job took the user's file";
  }
}

}  // namespace
