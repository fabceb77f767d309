// Job operations: creation and names, removal, restore, resume, link refresh.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "transfer/chunk_plan.h"
#include "engine/engine_settings.h"
#include "engine/resume_mark.h"
#include "job/job_ops.h"
#include "job/link_refresh.h"
#include "runtime/task.h"
#include "support/byte_pattern.h"
#include "support/engine_harness.h"
#include "support/eventually.h"
#include "support/http_test_server.h"

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;

namespace {

// Checks what creation itself derives from a request: chunk count, name, path and kind. Each job
// is cancelled before the next is made, and a request that cannot be parsed as a URL is tried
// last.
TEST(EngineJobs, CreateFillsTheRecord) {
  HttpTestServer server;
  // The two-second delay holds back the server's answers, so the values compared below are those
  // creation chose, not ones a reply has changed.
  server.on_any(pattern_handler(PatternOptions{.size = 1000, .delay = 2000ms}));
  EngineHarness h(4, 0);
  struct Case {
    std::string url;
    std::optional<std::uint32_t> chunks;
    std::optional<std::string> name;
    std::optional<JobKind> kind;
    std::uint32_t chunk_count;
    std::string filename;
    JobKind expected_kind;
  };
  // Chunk counts are brought into range: 0 becomes 1, 100 becomes 32 and 5 stays as asked. A blank
  // name counts as no name, so the link ending in a slash falls back to download.bin. The .M3U8
  // ending selects Hls whatever its case, unless the request names a kind, as the last row does.
  // In that row ':' and '?' become underscores.
  const std::vector<Case> cases = {
      {server.url("/a/report.pdf?x=1#frag"), 0, std::nullopt, std::nullopt, 1, "report.pdf", JobKind::File},
      {server.url("/b/"), 100, "   ", std::nullopt, 32, "download.bin", JobKind::File},
      {server.url("/c/video.M3U8?t=1"), std::nullopt, std::nullopt, std::nullopt, 1, "video.M3U8", JobKind::Hls},
      {server.url("/d/video.m3u8"), 5, "my:clip?.ts", JobKind::File, 5, "my_clip_.ts", JobKind::File},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto req = request_for(c.url, c.chunks, c.name);
    req.kind = c.kind;
    // A checksum made of blanks must be stored as none, or the finished file would be held against
    // a value it can never match.
    req.expected_checksum = "  ";
    auto j = h.create(req);
    EXPECT_EQ(j.chunk_count, c.chunk_count);
    EXPECT_EQ(j.filename, c.filename);
    EXPECT_EQ(j.save_path, (h.download_dir() / c.filename).string());
    EXPECT_EQ(j.kind, c.expected_kind);
    EXPECT_EQ(j.status, JobStatus::Queued);
    EXPECT_FALSE(j.expected_checksum.has_value());
    EXPECT_EQ(j.created_at, j.updated_at);
    (void)cancel_job(h.engine(), j.id);
  }
  auto bad = h.try_create(request_for("not a url"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Url);
  // Cancelled jobs stay listed and the refused request leaves no record behind, so the count is
  // exactly that of the cases.
  EXPECT_EQ(list_jobs(h.engine()).size(), cases.size());
}

// Jobs created in the same second are listed newest added first, whatever shards of
// the registry hold them.
TEST(EngineJobs, ListingBreaksTiesOfCreationByTheOrderOfAdding) {
  EngineHarness h;
  std::vector<Uuid> added;
  for (int i = 0; i < 40; ++i) {
    DownloadJob j;
    j.id = Uuid::new_v4();
    j.filename = "f" + std::to_string(i);
    // Job 20 gets the later time 200 and the other 39 share 100, so it has to come first although
    // it was added in the middle.
    j.created_at = i == 20 ? 200 : 100;
    j.status = JobStatus::Paused;  // restored without a task
    restore_job(h.engine(), j);
    // Inserting at the front builds the expected order of the ties: f39 down to f21, then f19 down
    // to f0.
    if (i != 20) added.insert(added.begin(), j.id);
  }
  const std::vector<DownloadJob> listed = list_jobs(h.engine());
  ASSERT_EQ(listed.size(), 40u);
  EXPECT_EQ(listed[0].filename, "f20");
  std::vector<Uuid> ties;
  for (std::size_t i = 1; i < listed.size(); ++i) ties.push_back(listed[i].id);
  EXPECT_EQ(ties, added);
  for (const Uuid& id : h.engine().jobs().ids()) EXPECT_TRUE(h.remove(id, false));
}

// A new job's name must avoid both files on disk and names held by jobs whose files do not exist
// yet; otherwise two downloads would write to one path.
TEST(EngineJobs, NamesAreUniqueAmongFilesAndWaitingJobs) {
  HttpTestServer server;
  // Slow probes: neither file exists while the names are chosen.
  server.on_any(pattern_handler(PatternOptions{.size = 1000, .delay = 1500ms}));
  EngineHarness h;
  std::filesystem::create_directories(h.download_dir());
  // This file has no job, so the number given to the third request can come from the look at the
  // folder alone.
  ASSERT_TRUE(write_file(h.download_dir() / "archive.tar.gz", "x"));
  auto a = h.create(request_for(server.url("/setup.exe")));
  auto b = h.create(request_for(server.url("/other/setup.exe")));
  auto c = h.create(request_for(server.url("/archive.tar.gz")));
  // Without an extension the number goes at the end of the name. With one it goes before the last
  // extension, which is why archive.tar.gz becomes "archive.tar (1).gz".
  auto d = h.create(request_for(server.url("/README"), std::nullopt, "README"));
  auto e = h.create(request_for(server.url("/README"), std::nullopt, "README"));
  EXPECT_EQ(a.filename, "setup.exe");
  EXPECT_EQ(b.filename, "setup (1).exe");
  EXPECT_EQ(c.filename, "archive.tar (1).gz");
  EXPECT_EQ(d.filename, "README");
  EXPECT_EQ(e.filename, "README (1)");
  EXPECT_NE(a.save_path, b.save_path);
  EXPECT_NE(a.id, b.id);
  // The two setup.exe jobs run side by side; both must complete with whole files. The contents are
  // equal, so the reads below show completeness, not which job wrote which file.
  for (const auto& j : {a, b}) EXPECT_EQ(h.wait_for(j.id, finished, 10s, "end").status, JobStatus::Completed);
  EXPECT_EQ(read_file(a.save_path), pattern_bytes(0, 1000));
  EXPECT_EQ(read_file(b.save_path), pattern_bytes(0, 1000));
}

// A name offered in Content-Disposition replaces a placeholder, but not a name taken from the
// link. The offered name goes through the same uniqueness step as any other.
TEST(EngineJobs, OfferedNameReplacesThePlaceholderOnlyOnce) {
  HttpTestServer server;
  PatternOptions o{.size = 5000};
  o.extra_headers.push_back({"Content-Disposition", "attachment; filename=\"report.pdf\""});
  server.on_any(pattern_handler(o));
  EngineHarness h;
  std::filesystem::create_directories(h.download_dir());
  // The offered name is already in use in the folder, so the download has to become "report
  // (1).pdf" and leave this file's content alone.
  ASSERT_TRUE(write_file(h.download_dir() / "report.pdf", "mine"));
  // The path ends in a slash and gives no file name, so this job starts with a placeholder; x.bin
  // below has a name from its link and keeps it.
  auto placeholder = h.create(request_for(server.url("/dir/")));
  auto named = h.create(request_for(server.url("/x.bin")));
  auto p = h.wait_for(placeholder.id, finished, 10s, "end");
  auto n = h.wait_for(named.id, finished, 10s, "end");
  EXPECT_EQ(p.filename, "report (1).pdf");
  EXPECT_EQ(p.save_path, (h.download_dir() / "report (1).pdf").string());
  EXPECT_EQ(n.filename, "x.bin");
  EXPECT_EQ(read_file(h.download_dir() / "report.pdf"), "mine");
  EXPECT_EQ(read_file(p.save_path), pattern_bytes(0, 5000));
}

// A link without a name of its own takes its server's name even when its placeholder was
// renamed because "download.bin" was taken: by a file in the folder, or by another
// nameless link added just before it.
TEST(EngineJobs, NamelessLinksTakeTheOfferedNameWhateverTheirPlaceholder) {
  HttpTestServer server;
  // Builds a handler that serves 3000 pattern bytes and offers the given name, so each path below
  // can offer a different one.
  auto offering = [](const char* name) {
    PatternOptions o{.size = 3000};
    o.extra_headers.push_back({"Content-Disposition", std::string("attachment; filename=\"") + name + "\""});
    return pattern_handler(o);
  };
  server.on("/a/", offering("notes.txt"));
  server.on("/b/", offering("slides.pdf"));
  server.on("/c/", offering("beside.txt"));
  server.on("/none/", pattern_handler({.size = 3000}));
  {
    // Each block has a harness of its own, so here the second placeholder is numbered because of
    // another job, and in the next block because of a file.
    EngineHarness h;
    const auto a = h.create(request_for(server.url("/a/")));
    const auto b = h.create(request_for(server.url("/b/")));
    EXPECT_EQ(a.filename, "download.bin");
    // The numbered form no longer equals "download.bin", so a plain comparison with that text
    // would not recognise it as a placeholder and slides.pdf would be ignored.
    EXPECT_EQ(b.filename, "download (1).bin");
    EXPECT_EQ(h.wait_for(a.id, finished, 10s, "end").filename, "notes.txt");
    EXPECT_EQ(h.wait_for(b.id, finished, 10s, "end").filename, "slides.pdf");
  }
  {
    EngineHarness h;
    std::filesystem::create_directories(h.download_dir());
    ASSERT_TRUE(write_file(h.download_dir() / "download.bin", "mine"));
    const auto c = h.create(request_for(server.url("/c/")));
    // This link also starts from a renamed placeholder, but its server offers nothing, so the name
    // given at creation has to last to the end.
    const auto none = h.create(request_for(server.url("/none/")));
    const auto done = h.wait_for(c.id, finished, 10s, "end");
    EXPECT_EQ(done.filename, "beside.txt");
    EXPECT_EQ(read_file(done.save_path), pattern_bytes(0, 3000));
    EXPECT_EQ(h.wait_for(none.id, finished, 10s, "end").filename, none.filename) << "no name offered";
    EXPECT_EQ(read_file(h.download_dir() / "download.bin"), "mine");
  }
}

// Names servers offer, as the files are saved.
TEST(EngineJobs, OfferedNamesAsSaved) {
  struct Case {
    std::string disposition;
    std::string saved;
  };
  // What the rows fix: xfilename is not read as filename, and a semicolon inside quotes does not
  // end the value. Escapes are decoded in filename* with its charset, so ISO-8859-1 %E9 is saved
  // as the UTF-8 bytes C3 A9, but stay literal in a plain filename. Characters that change text
  // direction become underscores, since they can make an .exe look like a .txt. Blanks and dots at
  // the end are dropped.
  const std::vector<Case> cases = {
      {"attachment; xfilename=evil.exe; filename=good.txt", "good.txt"},
      {"attachment; filename=\"a;b.txt\"", "a;b.txt"},
      {"attachment; filename*=ISO-8859-1''%E9t%E9.txt", "\xC3\xA9t\xC3\xA9.txt"},
      {"attachment; filename*=UTF-8'en'lang.txt", "lang.txt"},
      {"attachment; filename=\"\xC3\xA9t\xC3\xA9 raw.txt\"", "\xC3\xA9t\xC3\xA9 raw.txt"},
      {"attachment; filename = \"spaced.txt\"", "spaced.txt"},
      {"attachment; filename=\"\xE2\x80\xAEtxt.exe\"", "_txt.exe"},
      {"attachment; filename=\"\xE2\x81\xA6isolate.txt\xE2\x81\xA9\"", "_isolate.txt_"},
      {"attachment; filename=\"ends in a dot. \"", "ends in a dot"},
      {"attachment; filename=\"%41%42.txt\"", "%41%42.txt"},
      {"attachment; filename=\" \"", ""},  // only a blank: the placeholder stays
  };
  HttpTestServer server;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    PatternOptions o{.size = 100};
    o.extra_headers.push_back({"Content-Disposition", cases[i].disposition});
    // The case's index is its path, and the slash at the end leaves the link without a name, so
    // the offered name is free to apply.
    server.on("/" + std::to_string(i) + "/", pattern_handler(o));
  }
  EngineHarness h;
  std::filesystem::create_directories(h.download_dir());
  // With download.bin taken, the jobs start from a numbered placeholder, which must give way to an
  // offered name just as the plain one does.
  ASSERT_TRUE(write_file(h.download_dir() / "download.bin", "taken"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].disposition);
    const auto j = h.create(request_for(server.url("/" + std::to_string(i) + "/")));
    const auto done = h.wait_for(j.id, finished, 10s, "end");
    EXPECT_EQ(done.status, JobStatus::Completed) << describe(done);
    // An empty expected name stands for the placeholder, whose exact text depends on what the
    // folder holds, so it is read from the created record.
    const std::string saved = cases[i].saved.empty() ? j.filename : cases[i].saved;
    EXPECT_EQ(done.filename, saved);
    EXPECT_EQ(done.save_path, (h.download_dir() / saved).string());
    EXPECT_EQ(read_file(done.save_path), pattern_bytes(0, 100));
  }
}

// Removal with files takes the download and the mark beside it, and forgets the record: a second
// removal and a lookup must both find nothing.
TEST(EngineJobs, RemoveWithFilesDeletesBoth) {
  HttpTestServer server;
  server.on_any(pattern_handler(PatternOptions{.size = 20000}));
  EngineHarness h;
  auto j = h.wait_for(h.create(request_for(server.url("/r.bin"))).id, finished, 10s, "end");
  ASSERT_EQ(j.status, JobStatus::Completed);
  const std::string side = j.save_path + ".wendrill";
  // A completed download does not keep its mark, so one is written here by hand to give the
  // removal a second file to delete.
  ASSERT_TRUE(write_resume_mark(j.save_path, ResumeMark{j.url, {"\"e\"", std::nullopt}, j.id}));
  auto removed = h.remove(j.id, true);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, j.id);
  EXPECT_FALSE(std::filesystem::exists(j.save_path));
  EXPECT_FALSE(std::filesystem::exists(side));
  // Removing the same id again is an error that carries the id, not a silent success.
  auto again = h.remove(j.id, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(error_message(again.error()), "download not found: " + j.id.to_string());
  EXPECT_FALSE(get_job(h.engine(), j.id));
}

// Removing a job while its transfer is under way must stop the transfer and still get rid of the
// file it was writing.
TEST(EngineJobs, RemoveStopsARunningDownload) {
  HttpTestServer server;
  // Eight mebibytes under a throttle keep the download running long enough for the removal to
  // arrive in the middle of it.
  server.on_any(pattern_handler(PatternOptions{.size = 8 << 20, .throttle_bps = 1 << 20}));
  EngineHarness h;
  auto j = h.create(request_for(server.url("/r.bin"), 4));
  // Waiting for the first bytes makes sure that the removal meets a task that is writing, not one
  // still waiting to start.
  h.wait_for(
      j.id, [](const DownloadJob& x) { return x.downloaded_bytes > 0; }, 10s, "bytes");
  ASSERT_TRUE(h.remove(j.id, true));
  // The deletion is polled for, since the file may outlive the call to remove for a short time;
  // the record must be gone from the list as well.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(j.save_path); }, 20s));
  EXPECT_TRUE(list_jobs(h.engine()).empty());
}

namespace {

// Another file of the same size: every byte of the pattern inverted, so a mix shows.
std::string other_file_bytes(std::uint64_t start, std::size_t len) {
  std::string bytes = pattern_bytes(start, len);
  // A byte never equals its own complement, so a single byte left from the original pattern is
  // enough to make a comparison fail.
  for (char& b : bytes) b = static_cast<char>(~b);
  return bytes;
}
void serve_other_file(Reply& reply) {
  // Replies without a pattern body, such as refusals, are left as they are. Otherwise the body is
  // built from the reply's own start and length, so ranged answers stay consistent with the
  // inverted file.
  if (!reply.pattern_length) return;
  reply.body = other_file_bytes(reply.pattern_start, static_cast<std::size_t>(*reply.pattern_length));
  reply.pattern_length.reset();
}

}  // namespace

// Stored progress is a claim, not a fact. A resume has to notice that the bytes are missing and
// has to cope with more ranges than it would make itself; both jobs must end with a correct file.
TEST(EngineJobs, StoredRangesAreCheckedAgainstTheFile) {
  HttpTestServer server;
  const std::uint64_t size = 1 << 20;
  server.on_any(pattern_handler(PatternOptions{.size = size}));
  EngineHarness h;
  // A paused job whose ranges claim bytes that are not on disk (the file is gone), and
  // one with more stored ranges than transfers may run.
  DownloadJob stale = stored_paused_job(h, server.url("/s.bin"), "s.bin", size);
  // The ranges claim 1000 bytes each and the total below says 4000. If the claim were believed,
  // the finished file would have holes where those bytes belong.
  for (auto& c : stale.chunks) c.written = 1000;
  stale.downloaded_bytes = 4000;
  restore_job(h.engine(), stale);

  DownloadJob many = stale;
  many.id = Uuid::new_v4();
  many.filename = "m.bin";
  many.save_path = (h.download_dir() / "m.bin").string();
  many.chunks.clear();
  // 1048576 / 40 is 26214 with 16 left over. The last range therefore ends at size - 1 instead of
  // a multiple of the part, and holds 26230 bytes, so the ranges cover the file without a gap or
  // an overlap.
  const std::uint64_t part = size / 40;
  for (std::uint32_t i = 0; i < 40; ++i)
    many.chunks.push_back(ChunkState{i, i * part, i == 39 ? size - 1 : (i + 1) * part - 1, 0});
  many.downloaded_bytes = 0;
  many.chunk_count = 40;
  restore_job(h.engine(), many);
  restore_job(h.engine(), many);  // a repeated id is skipped
  EXPECT_EQ(list_jobs(h.engine()).size(), 2u);

  for (const auto& j : {stale, many}) {
    ASSERT_TRUE(resume_job(h.engine(), j.id));
    auto done = h.wait_for(j.id, finished, 20s, "end");
    ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
    // The final count must be the size itself: the 4000 bytes claimed at first may not be added on
    // top of those fetched.
    EXPECT_EQ(done.downloaded_bytes, size);
    EXPECT_FALSE(first_pattern_mismatch(done.save_path, size).has_value());
  }
}

// A stored job resumed after a restart: its bytes so far came from the file the server
// had then, as the mark beside it says. When the server's validators for the same link
// have changed, those bytes belong to another file and the download starts again;
// otherwise it goes on from where it stood.
TEST(EngineJobs, AResumeStartsAgainWhenTheServerHasAnotherFile) {
  // The marked validators are those stored with the partial file, and the served ones are what the
  // server sends now.
  struct Case {
    const char* name;
    FileValidators marked;
    FileValidators served;
    bool starts_again;
  };
  const std::string lm1 = "Mon, 07 Dec 2026 10:00:00 GMT", lm2 = "Tue, 15 Dec 2026 10:00:00 GMT";
  // An etag outranks the date: equal etags go on though the date differs, and different etags
  // start again though the date is equal. The dates decide when neither side has an etag. A server
  // that sends no validators gives no ground to throw the bytes away, so the job goes on.
  for (const Case& c : {Case{"same etag", {"\"one\"", lm1}, {"\"one\"", lm2}, false},
                        Case{"other etag", {"\"one\"", lm1}, {"\"two\"", lm1}, true},
                        Case{"other date, no etag", {std::nullopt, lm1}, {std::nullopt, lm2}, true},
                        Case{"no validators now", {"\"one\"", lm1}, {}, false}}) {
    SCOPED_TRACE(c.name);
    const std::uint64_t size = 1 << 20;
    HttpTestServer server;
    PatternOptions o{.size = size};
    if (c.served.etag) o.extra_headers.emplace_back("ETag", *c.served.etag);
    if (c.served.last_modified) o.extra_headers.emplace_back("Last-Modified", *c.served.last_modified);
    server.on_any([o, c](const RecordedRequest& r) {
      Reply reply = pattern_reply(o, r);
      // Where a new start is expected the server sends inverted bytes, so anything kept from the
      // old file shows in the final comparison.
      if (c.starts_again) serve_other_file(reply);
      return reply;
    });
    EngineHarness h;
    DownloadJob stored = partly_written_job(h, server.url("/f.bin"), "f.bin", size, 1000);
    // The mark has to be in place before the resume, because it is the record of which file the
    // bytes on disk came from.
    auto marked = write_resume_mark(stored.save_path, ResumeMark{stored.url, c.marked, stored.id});
    ASSERT_TRUE(marked) << error_message(marked.error());
    restore_job(h.engine(), stored);
    ASSERT_TRUE(resume_job(h.engine(), stored.id));
    auto done = h.wait_for(stored.id, finished, 20s, "the end");
    ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
    std::ifstream in(done.save_path, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of reading the file.
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.starts_again) {
      EXPECT_EQ(got, other_file_bytes(0, size)) << "bytes of the old file are left";
    } else {
      EXPECT_FALSE(first_pattern_mismatch(done.save_path, size).has_value());
      // A correct file alone would not prove that the job went on, since a full download gives the
      // same bytes. So the requests are examined as well.
      for (const auto& r : server.requests()) {
        const auto range = r.header("Range");
        // The one-byte request for 0-0 is a probe and not part of the transfer, so it is left out,
        // as are requests without a range.
        if (r.method != "GET" || !range || *range == "bytes=0-0") continue;
        // A request for a whole stored range, from its first byte to its last, would mean that the
        // part already written was fetched a second time.
        for (const auto& ch : stored.chunks) {
          EXPECT_NE(*range, "bytes=" + std::to_string(ch.start) + "-" + std::to_string(ch.end)) << "fetched again";
        }
      }
    }
    EXPECT_FALSE(std::filesystem::exists(resume_mark_path(done.save_path))) << "a completed file keeps its mark";
  }
}

// A run whose answer carries no validators says nothing about the bytes already there:
// their mark stays, and a later answer with other validators still starts the file again.
TEST(EngineJobs, AnAnswerWithoutValidatorsLeavesTheMark) {
  const std::uint64_t size = 1 << 20;
  HttpTestServer server;
  // The test flips this between the two runs while the handler reads it, hence the atomic and the
  // capture by reference.
  std::atomic<bool> changed{false};
  server.on_any([&changed, size](const RecordedRequest& r) {
    if (!changed) {
      // Validators dropped, and the ranges refused: the job waits for a fresh link.
      if (r.method == "GET" && r.header("Range") != "bytes=0-0") return Reply{.status = 403};
      return pattern_reply(PatternOptions{.size = size}, r);
    }
    // In the second run the same link leads to another file: a different etag and inverted bytes,
    // so a mix of old and new content cannot pass.
    Reply reply = pattern_reply(PatternOptions{.size = size, .extra_headers = {{"ETag", "\"two\""}}}, r);
    serve_other_file(reply);
    return reply;
  });
  EngineHarness h;
  DownloadJob stored = partly_written_job(h, server.url("/f.bin"), "f.bin", size, 1000);
  ASSERT_TRUE(write_resume_mark(stored.save_path, ResumeMark{stored.url, {"\"one\"", std::nullopt}, stored.id}));
  restore_job(h.engine(), stored);
  ASSERT_TRUE(resume_job(h.engine(), stored.id));
  auto held = h.wait_for(stored.id, finished, 20s, "the refusal");
  // The 403 on the ranges must be taken as an expired link, which leaves the partial file and its
  // mark waiting for another resume.
  ASSERT_TRUE(held.link_expired) << describe(held);
  const auto mark = read_resume_mark(stored.save_path);
  ASSERT_TRUE(mark);
  // If the run without validators had rewritten or dropped the mark, the next resume could not
  // tell that the file has changed and would join two files.
  EXPECT_EQ(mark->validators.etag, "\"one\"");

  // This must be set before the resume, or the job could still get the refusals of the first
  // phase.
  changed = true;
  ASSERT_TRUE(resume_job(h.engine(), stored.id));
  auto done = h.wait_for_status(stored.id, JobStatus::Completed);
  std::ifstream in(done.save_path, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, other_file_bytes(0, size)) << "bytes of the old file are left";
}

// Walks one completed job through the operations, then a failed one, to fix which calls change a
// status and which return the job unchanged.
TEST(EngineJobs, OperationsOnStatuses) {
  HttpTestServer server;
  server.on_any(pattern_handler(PatternOptions{.size = 1000}));
  EngineHarness h;
  auto done = h.wait_for(h.create(request_for(server.url("/c.bin"))).id, finished, 10s, "end");
  ASSERT_EQ(done.status, JobStatus::Completed);
  // Pausing a job that has ended succeeds and leaves it Completed, so callers need not check the
  // status first.
  auto paused = pause_job(h.engine(), done.id);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status, JobStatus::Completed);
  auto limited = set_job_auto_delete(h.engine(), done.id, 60);
  ASSERT_TRUE(limited);
  ASSERT_TRUE(limited->delete_after);
  // The delay is turned into a point in time, now plus 60 seconds. The tolerance of 2 covers the
  // clock moving on between the call and the check.
  EXPECT_NEAR(static_cast<double>(*limited->delete_after), static_cast<double>(unix_now() + 60), 2.0);
  // The largest unsigned delay does not fit a signed time. It must stop at the maximum, since a
  // sum that wrapped round could land in the past and make the job due at once.
  auto far = set_job_auto_delete(h.engine(), done.id, ~0ULL);
  EXPECT_EQ(far->delete_after, std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(set_job_auto_delete(h.engine(), done.id, std::nullopt)->delete_after);
  auto speed = set_job_speed_limit(h.engine(), done.id, 5000);
  EXPECT_EQ(speed->speed_limit_bps, 5000u);
  // A cancel applies even to a completed job, and the resume after it cannot bring the job back:
  // Cancelled is final.
  auto cancelled = cancel_job(h.engine(), done.id);
  EXPECT_EQ(cancelled->status, JobStatus::Cancelled);
  auto resumed = resume_job(h.engine(), done.id);
  EXPECT_EQ(resumed->status, JobStatus::Cancelled);
  // Searching backwards from position 0 can match at the start alone, so this tests that the
  // message begins with the text; the random id after it is not compared.
  EXPECT_EQ(error_message(pause_job(h.engine(), Uuid::new_v4()).error()).rfind("download not found: ", 0), 0u);

  // A failed job resumes from a clean error.
  HttpTestServer gone;
  gone.on_any(status_handler(410));
  auto failed = h.wait_for(h.create(request_for(gone.url("/x.bin"))).id, finished, 10s, "end");
  ASSERT_EQ(failed.status, JobStatus::Failed);
  // The resume queues the job and clears the old error at once. The server still answers 410, so
  // the job then fails again.
  auto again = resume_job(h.engine(), failed.id);
  EXPECT_EQ(again->status, JobStatus::Queued);
  EXPECT_FALSE(again->error);
  EXPECT_EQ(h.wait_for(failed.id, finished, 10s, "end").status, JobStatus::Failed);
  // One job is cancelled and the other has failed, so there is no active job left to pause.
  EXPECT_EQ(pause_active_jobs(h.engine()).size(), 0u);
}

// The registry's index answers for every job instead of a visit to each: after each kind
// of change its answers must be those of the records themselves.
TEST(EngineJobs, TheIndexFollowsTheRecords) {
  HttpTestServer server;
  server.on_any(pattern_handler(PatternOptions{.size = 1000}));
  EngineHarness h;
  // Works out the expected answers from the listed records and compares the index with them. The
  // argument names the change just made, so a failure shows which step left the index behind.
  auto expect_index_is_the_records = [&](const char* after) {
    const JobIndex& index = h.engine().jobs().index();
    std::set<Uuid> active;
    std::vector<Uuid> due;
    for (const DownloadJob& j : list_jobs(h.engine())) {
      if (is_active(j.status)) active.insert(j.id);
      if (j.delete_after) due.push_back(j.id);
      // A job reserves two paths, its file and the mark beside it; a newcomer must not be given
      // either.
      EXPECT_TRUE(index.path_taken(j.save_path, nullptr)) << after << ": " << j.save_path;
      EXPECT_TRUE(index.path_taken(resume_mark_path(j.save_path).string(), nullptr)) << after;
      // When a job's own path is passed as the second argument, it does not count against that
      // job, provided that no other job saves to the same place.
      EXPECT_FALSE(index.path_taken(j.save_path, &j.save_path) && index.jobs_saving_to(j.save_path) == 1) << after;
    }
    const std::vector<Uuid> active_ids = index.active_ids();
    EXPECT_EQ(std::set<Uuid>(active_ids.begin(), active_ids.end()), active) << after;
    EXPECT_EQ(index.any_active(), !active.empty()) << after;
    // With the largest possible time as the present, each job that has a delete time is due. Both
    // lists are sorted because the comparison is about membership, not order.
    std::vector<Uuid> indexed_due = index.due_for_delete(std::numeric_limits<std::int64_t>::max());
    std::sort(due.begin(), due.end());
    std::sort(indexed_due.begin(), indexed_due.end());
    EXPECT_EQ(indexed_due, due) << after;
  };

  DownloadJob restored;
  restored.id = Uuid::new_v4();
  restored.filename = "restored.bin";
  restored.save_path = (h.download_dir() / "restored.bin").string();
  restored.status = JobStatus::Completed;
  restored.delete_after = 100;
  restore_job(h.engine(), restored);
  expect_index_is_the_records("a restore");
  // The limit is inclusive: a job to be deleted at 100 is not due at 99 and is due at 100.
  EXPECT_EQ(h.engine().jobs().index().due_for_delete(99).size(), 0u);
  EXPECT_EQ(h.engine().jobs().index().due_for_delete(100).size(), 1u);

  const Uuid done = h.wait_for(h.create(request_for(server.url("/a.bin"))).id, finished, 10s, "end").id;
  expect_index_is_the_records("a download to its end");
  ASSERT_TRUE(set_job_auto_delete(h.engine(), done, 60));
  expect_index_is_the_records("auto-delete set");
  ASSERT_TRUE(set_job_auto_delete(h.engine(), done, std::nullopt));
  expect_index_is_the_records("auto-delete cleared");

  // Copied from the completed job, so the id, path and status have to be replaced. The delete time
  // is cleared too, or this job would also be due.
  DownloadJob waiting = restored;
  waiting.id = Uuid::new_v4();
  waiting.save_path = (h.download_dir() / "waiting.bin").string();
  waiting.status = JobStatus::Paused;
  waiting.delete_after.reset();
  restore_job(h.engine(), waiting);
  ASSERT_TRUE(resume_job(h.engine(), waiting.id));
  expect_index_is_the_records("a resume");
  ASSERT_TRUE(cancel_job(h.engine(), waiting.id));
  expect_index_is_the_records("a cancel");
  EXPECT_FALSE(h.engine().jobs().index().path_taken(restored.save_path, &restored.save_path));

  ASSERT_TRUE(h.remove(restored.id, false));
  expect_index_is_the_records("a removal");
  // Once the record is gone its path is free again, even though the removal was told to leave
  // files alone.
  EXPECT_FALSE(h.engine().jobs().index().path_taken(restored.save_path, nullptr));
  // The removed job held the last delete time, since the downloaded one had its own cleared above.
  EXPECT_EQ(h.engine().jobs().index().due_for_delete(std::numeric_limits<std::int64_t>::max()).size(), 0u);
  for (const Uuid& id : h.engine().jobs().ids()) EXPECT_TRUE(h.remove(id, false));
}

// Jobs restored queued wait for a resume without taking a slot: a new download starts.
TEST(EngineJobs, RestoredQueuedJobsLeaveTheSlotsFree) {
  HttpTestServer server;
  server.on_any(pattern_handler(PatternOptions{.size = 3000}));
  // With a single slot, a restored job that held it would keep the new download from ever
  // finishing.
  EngineHarness h(1);
  DownloadJob waiting;
  waiting.id = Uuid::new_v4();
  waiting.url = server.url("/q.bin");
  waiting.filename = "q.bin";
  waiting.save_path = (h.download_dir() / "q.bin").string();
  waiting.chunk_count = 1;
  waiting.status = JobStatus::Queued;
  restore_job(h.engine(), waiting);

  auto fresh = h.create(request_for(server.url("/n.bin")));
  EXPECT_EQ(h.wait_for(fresh.id, finished, 10s, "the new job's end").status, JobStatus::Completed);
  // The slot is free again by now, yet the restored job has not started by itself: it waits for
  // the explicit resume below.
  EXPECT_EQ(h.job(waiting.id).status, JobStatus::Queued);
  ASSERT_TRUE(resume_job(h.engine(), waiting.id));
  EXPECT_EQ(h.wait_for(waiting.id, finished, 10s, "the restored job's end").status, JobStatus::Completed);
}

// A resume can arrive while the paused task is still winding down. If that task's end overwrote
// the new request, the job would stay stopped for good and the wait below would time out.
TEST(EngineJobs, ResumeAsTheTaskEndsIsNeverLost) {
  HttpTestServer server;
  server.on_any(pattern_handler(PatternOptions{.size = 3000}));
  EngineHarness h(8);
  std::vector<Uuid> ids;
  for (int i = 0; i < 30; ++i) {
    auto j = h.create(request_for(server.url("/w" + std::to_string(i) + ".bin"), 1));
    // The pauses fall between 0 and 2700 microseconds after creation, in steps of 300, to hit the
    // task at different moments of its short life. A job that is already complete by then simply
    // stays so.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 10)));
    ASSERT_TRUE(pause_job(h.engine(), j.id));
    ASSERT_TRUE(resume_job(h.engine(), j.id));
    ids.push_back(j.id);
  }
  // Checked after all the jobs were started, so that they overlap and compete while they are
  // paused and resumed.
  for (const auto& id : ids) {
    auto done = h.wait_for(
        id, [](const DownloadJob& j) { return j.status == JobStatus::Completed; }, 10s,
        "completion after a late resume");
    EXPECT_EQ(read_file(done.save_path), pattern_bytes(0, 3000));
  }
}

// Fields the transport writes itself never come from a job: refused when a job is
// created, and left out of the requests of a job that holds them from before.
TEST(EngineJobs, TransportFieldsAreNotAJobsHeaders) {
  HttpTestServer server;
  const std::uint64_t size = 1 << 20;
  server.on_any(pattern_handler(PatternOptions{.size = size}));
  EngineHarness h;
  // The mixed spelling shows that names are compared without regard to case, while the error
  // repeats the name as the caller wrote it.
  for (const char* name : {"Range", "content-length", "Transfer-Encoding", "CONNECTION", "Host", "TE", "Upgrade",
                           "Expect", "Keep-Alive", "Proxy-Connection", "Accept-Encoding", "content-encoding"}) {
    SCOPED_TRACE(name);
    NewDownload r = request_for(server.url("/a.bin"));
    // An allowed field comes first, so the check has to look past it and name the one that is at
    // fault.
    r.headers = {{"Referer", "http://example.test/"}, {name, "x"}};
    auto refused = h.try_create(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_message(refused.error()), std::string("header not allowed: ") + name);
  }
  EXPECT_TRUE(list_jobs(h.engine()).empty());
  // The refusal comes before any request, so the server must not have been contacted.
  EXPECT_EQ(server.request_count(), 0u);

  DownloadJob stored;
  stored.id = Uuid::new_v4();
  stored.url = server.url("/b.bin");
  stored.filename = "b.bin";
  stored.save_path = (h.download_dir() / "b.bin").string();
  stored.chunk_count = 4;
  stored.status = JobStatus::Paused;
  // Restoring accepts these fields, so they have to be dropped when requests are built. A stored
  // Range sent along would fetch the wrong bytes, while X-Token shows that ordinary fields still
  // go out.
  stored.headers = {{"Range", "bytes=0-99"},
                    {"X-Token", "t"},
                    {"Content-Length", "5"},
                    {"Connection", "close"},
                    {"Accept-Encoding", "gzip"}};
  restore_job(h.engine(), stored);
  ASSERT_TRUE(resume_job(h.engine(), stored.id));
  auto done = h.wait_for(stored.id, finished, 20s, "the end");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  EXPECT_FALSE(first_pattern_mismatch(done.save_path, size).has_value());
  for (const auto& r : server.requests()) {
    EXPECT_NE(r.header("Range"), "bytes=0-99");
    EXPECT_EQ(r.header("X-Token"), "t");
    // The transport may send this field and Connection with values of its own, so these checks
    // rule out the stored values and not the fields. Accept-Encoding must be absent altogether,
    // because ranges and sizes are counted in uncompressed bytes.
    EXPECT_NE(r.header("Content-Length"), "5");
    EXPECT_NE(r.header("Connection"), "close");
    EXPECT_FALSE(r.header("Accept-Encoding")) << "a compressed body was asked for";
  }
}

// Whether the limiter grants `n` bytes without waiting: run on a context of its own, the
// request ends before any timer could fire, however busy the machine.
bool granted_at_once(const RateLimiter& limiter, std::uint64_t n) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, limiter.acquire_bytes(n), [&](const std::exception_ptr&) { done = true; });
  // poll runs what is ready and returns without waiting. If the limiter has to wait for a timer,
  // the completion handler has not run by then and the answer is false.
  io.poll();
  return done;
}

TEST(EngineSettings, CellsAndTheGlobalLimit) {
  EngineHarness h;
  Engine& e = h.engine();
  // A new engine starts with a cap of 52428800 bytes, which is 50 * 1048576.
  EXPECT_EQ(get_metered_limits(e), (MeteredLimits{MeteredPolicy::Cap, 52428800}));
  set_metered_limits(e, MeteredPolicy::Skip, 1048576);
  EXPECT_EQ(get_metered_limits(e), (MeteredLimits{MeteredPolicy::Skip, 1048576}));
  PostOptions post;
  post.default_dir = "/tmp/x";
  post.always_checksum = true;
  set_post_options(e, post);
  EXPECT_EQ(get_post_options(e), post);
  EXPECT_TRUE(get_bond_adapters(e).empty());

  // The same limit again leaves the window alone: the spent budget stays spent.
  set_global_speed_limit(e, 1000);
  EXPECT_EQ(e.limiter().current_limit(), 1000u);
  // Spends the whole budget of 1000, so that the next byte can be granted early only if the window
  // has been reset.
  block_on(h.runtime(), e.limiter().acquire_bytes(1000));
  set_global_speed_limit(e, 1000);
  auto t0 = std::chrono::steady_clock::now();
  block_on(h.runtime(), e.limiter().acquire_bytes(1));
  // Half a second is a loose lower bound, since part of the window may already have passed when
  // the clock was read.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
  // A new limit restarts it.
  block_on(h.runtime(), e.limiter().acquire_bytes(999));
  // The 1 and 999 bytes above have used up 1000 again, so the old window has nothing left to give
  // when the limit changes.
  set_global_speed_limit(e, 2000);
  // A whole window's worth at once: the thousand bytes spent before are forgotten.
  EXPECT_TRUE(granted_at_once(e.limiter(), 2000));
  // No value removes the limit, which is different from a limit of zero.
  set_global_speed_limit(e, std::nullopt);
  EXPECT_FALSE(e.limiter().current_limit());
}

// An expired link is replaced by a fresh one. Refused replacements must leave the job exactly as
// it was, and an accepted one must fetch no byte that is already on disk.
TEST(EngineRefresh, SameSizeResumesWithTheMissingRangesOnly) {
  const std::uint64_t size = 1 << 20;
  HttpTestServer old_server;
  // Counts the requests for the first range, so that exactly one of them gets data. The handler
  // shares ownership of the counter.
  auto served = std::make_shared<std::atomic<int>>(0);
  PatternOptions o{.size = size};
  old_server.on_any([served, o](const RecordedRequest& r) {
    // Probes are answered normally, so the job learns the file's size and the old link looks valid
    // until the transfer begins.
    if (r.method != "GET" || r.header("Range") == "bytes=0-0") return pattern_reply(o, r);
    // One mebibyte in 4 chunks gives ranges of 262144 bytes. The range is compared before the
    // counter moves, so requests for the other ranges do not use up the single good answer.
    if (r.header("Range") == "bytes=0-262143" && served->fetch_add(1) == 0) {
      Reply reply = pattern_reply(o, r);
      reply.drop_after = 100000;
      return reply;
    }
    return Reply{.status = 403};
  });
  EngineHarness h;
  auto j = h.wait_for(h.create(request_for(old_server.url("/e.bin"), 4)).id, finished, 20s, "expiry");
  ASSERT_TRUE(j.link_expired) << describe(j);
  // Exactly the 100000 bytes sent before the drop are counted; the refused ranges add nothing.
  ASSERT_EQ(j.downloaded_bytes, 100000u);

  HttpTestServer other;
  // One byte more is enough to be taken for another file.
  other.on_any(pattern_handler(PatternOptions{.size = size + 1}));
  auto refused = block_on(h.runtime(), refresh_link(h.engine(), j.id, other.url("/e.bin"), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_message(refused.error()), "the new link points to a different file (its size is different)");
  // Whole records are compared, so a refused refresh may not touch any field, the link and the
  // expired flag included.
  EXPECT_EQ(h.job(j.id), j);

  auto bad = block_on(h.runtime(), refresh_link(h.engine(), j.id, "::", std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Url);
  std::vector<HeaderPair> ranged{{"range", "bytes=0-99"}};
  // This link also has the wrong size, yet the header error is the one returned: headers are
  // checked before the link's file is compared.
  auto refused_header = block_on(h.runtime(), refresh_link(h.engine(), j.id, other.url("/e.bin"), ranged));
  ASSERT_FALSE(refused_header);
  EXPECT_EQ(error_message(refused_header.error()), "header not allowed: range");
  EXPECT_EQ(h.job(j.id), j);

  HttpTestServer fresh;
  fresh.on_any(pattern_handler(PatternOptions{.size = size}));
  std::vector<HeaderPair> referer{{"Referer", "http://example.test/"}};
  auto ok = block_on(h.runtime(), refresh_link(h.engine(), j.id, fresh.url("/e.bin?fresh=1"), referer));
  ASSERT_TRUE(ok) << error_message(ok.error());
  EXPECT_FALSE(ok->link_expired);
  EXPECT_FALSE(ok->error);
  // The new link and headers replace the old ones in the record, and the requests further down
  // must carry the Referer too.
  EXPECT_EQ(ok->url, fresh.url("/e.bin?fresh=1"));
  EXPECT_EQ(ok->headers, referer);
  auto done = h.wait_for(j.id, finished, 20s, "end");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  EXPECT_FALSE(first_pattern_mismatch(done.save_path, size).has_value());
  std::set<std::string> ranges;
  for (const auto& r : fresh.requests()) {
    EXPECT_EQ(r.header("Referer"), "http://example.test/");
    // A GET without a range is recorded as "-", so a fetch of the whole file would show up in the
    // set and fail the comparison.
    if (r.method == "GET" && r.header("Range") != "bytes=0-0") ranges.insert(r.header("Range").value_or("-"));
  }
  // The first range goes on at 100000, just after the bytes on disk. The other three are fetched
  // whole, and the set ignores the order in which the parallel requests arrived.
  EXPECT_EQ(ranges, (std::set<std::string>{"bytes=100000-262143", "bytes=262144-524287", "bytes=524288-786431",
                                           "bytes=786432-1048575"}));
}

// The time a job waited for a fresh link is not running time: after the refresh its
// clock has moved on by the wait, so Elapsed and Average count the transfer only.
TEST(EngineRefresh, TheWaitForAFreshLinkIsNotRunningTime) {
  const std::uint64_t size = 300'000;
  HttpTestServer old_server;
  auto served = std::make_shared<std::atomic<int>>(0);
  PatternOptions o{.size = size};
  old_server.on_any([served, o](const RecordedRequest& r) {
    if (r.method != "GET" || r.header("Range") == "bytes=0-0") return pattern_reply(o, r);
    // The first transfer request is cut off after 100000 bytes and later ones are refused, so the
    // job ends with an expired link and a start time to compare.
    if (served->fetch_add(1) == 0) {
      Reply reply = pattern_reply(o, r);
      reply.drop_after = 100000;
      return reply;
    }
    return Reply{.status = 403};
  });
  EngineHarness h;
  const auto expired = h.wait_for(h.create(request_for(old_server.url("/e.bin"), 1)).id, finished, 20s, "expiry");
  ASSERT_TRUE(expired.link_expired) << describe(expired);
  ASSERT_TRUE(expired.started_at);
  // The user takes a while to find the fresh link.
  ASSERT_TRUE(eventually([&] { return unix_now() >= expired.updated_at + 3; }, 10s));
  const std::int64_t asked = unix_now();

  HttpTestServer fresh;
  fresh.on_any(pattern_handler(PatternOptions{.size = size}));
  auto ok = block_on(h.runtime(), refresh_link(h.engine(), expired.id, fresh.url("/e.bin"), std::nullopt));
  ASSERT_TRUE(ok) << error_message(ok.error());
  ASSERT_TRUE(ok->started_at);
  // The start must move by at least the wait. If a job started at 90, expired at 95 and was
  // refreshed at 98, its new start is 93 or later.
  EXPECT_GE(*ok->started_at - *expired.started_at, asked - expired.updated_at);
  // The running time seen now must be about what it was at expiry. With the same numbers, 98 - 93
  // is 5, equal to 95 - 90; the 2 allows for rounding and for the refresh itself.
  EXPECT_LE(unix_now() - *ok->started_at, expired.updated_at - *expired.started_at + 2);
  EXPECT_EQ(h.wait_for_status(expired.id, JobStatus::Completed).downloaded_bytes, size);
}

}  // namespace
