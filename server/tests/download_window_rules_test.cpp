// The download window's rules without a window: what a poll answer and a
// frame of the progress stream mean,
// when the window closes itself (on a fake clock), what the progress view
// writes, and the record's start and submit hand-over.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "api/progress_frame.h"
#include "app_records/app_settings.h"
#include "dialog/api_replies.h"
#include "dialog/close_rules.h"
#include "dialog/download_window_app.h"
#include "dialog/job_poll.h"
#include "dialog/job_stream.h"
#include "dialog/progress_text.h"

namespace wendrill {
namespace {

using namespace std::chrono_literals;
using wendrill_core::DownloadJob;
using wendrill_core::JobKind;
using wendrill_core::JobStatus;
using Ms = std::chrono::milliseconds;

const auto kRuleJobId = *wendrill_core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

DownloadJob sample_job(JobStatus status = JobStatus::Downloading) {
  DownloadJob j;
  j.id = kRuleJobId;
  j.url = "http://127.0.0.1/a.bin";
  j.filename = "a.bin";
  j.save_path = "/tmp/dl/a.bin";
  j.status = status;
  return j;
}

ApiCallResult answer(long status, std::string body) { return ApiAnswer{status, std::move(body)}; }
ApiCallResult no_answer() { return wendrill_core::fail(std::string("Connection refused")); }

// The window as the poll thread and the frames would drive it: a poll every
// 250 ms (each answered at once by `server`), a frame right after each.
// The time from start at which the window closes itself, if it does within `limit`.
template <class Server>
std::optional<Ms> run_until_closed(DownloadWindowApp& app, Server server, Ms limit = 60s) {
  const auto start = WindowClock::time_point{} + 1000h;
  app.opened_at = start;
  PolledJob slot;
  unsigned failures = 0;
  for (Ms t = 250ms; t <= limit; t += 250ms) {
    apply_poll_step(slot, read_poll_result(server(t), failures));
    // Frames every 50 ms until the next poll.
    for (Ms f = t; f < t + 250ms; f += 50ms) {
      if (download_window_update(app, slot, start + f).close) return f;
    }
  }
  return std::nullopt;
}

DownloadWindowApp following_app() {
  return new_download_window_app(DialogMode{DownloadDialog{kRuleJobId}}, "http://127.0.0.1:1", ApiClient(), "",
                                 WindowClock::now());
}

TEST(DownloadWindowClose, ClosesByItselfOnlyWhenTheJobIsGoneDoneOrTheAppClosed) {
  const std::string running = write_job_json(sample_job());
  const std::string done = write_job_json(sample_job(JobStatus::Completed));
  struct Case {
    const char* name;
    std::function<ApiCallResult(Ms)> server;
    bool close_when_done;
    std::optional<Ms> closes_at;
  };
  const std::vector<Case> cases = {
      // Six failed polls (1.5 s), then 2.5 s.
      {"no main process", [](Ms) { return no_answer(); }, false, 4000ms},
      // The first poll (250 ms) sees the 404.
      {"job removed", [](Ms) { return answer(404, R"({"error":"download not found"})"); }, false, 2750ms},
      {"removed later", [&](Ms t) { return t < 1000ms ? answer(200, running) : answer(404, "{}"); }, false, 3500ms},
      // Completed at the third poll, seen by the frame right after it.
      {"done, box ticked", [&](Ms t) { return answer(200, t < 750ms ? running : done); }, true, 1950ms},
      {"done, box not ticked", [&](Ms) { return answer(200, done); }, false, std::nullopt},
      // A failing main process keeps the last good state on screen.
      {"answers 500", [&](Ms t) { return t < 500ms ? answer(200, running) : answer(500, "oops"); }, false,
       std::nullopt},
      // A 2xx answer, even one that does not read, shows the process is there.
      {"failures broken by a 2xx", [](Ms t) { return t % 1250ms == 0ms ? answer(200, "not json") : no_answer(); },
       false, std::nullopt},
      // Failures are counted across 500 answers too.
      {"500 between failures", [](Ms t) { return t == 750ms ? answer(500, "") : no_answer(); }, false, 4250ms},
  };
  for (const Case& c : cases) {
    DownloadWindowApp app = following_app();
    app.close_when_done = c.close_when_done;
    EXPECT_EQ(run_until_closed(app, c.server, 20s), c.closes_at) << c.name;
  }
}

TEST(DownloadWindowClose, CloseTimeIsSetOnceAndNeverCleared) {
  const auto t0 = WindowClock::time_point{} + 5h;
  PolledJob done;
  done.job = sample_job(JobStatus::Completed);
  DownloadWindowApp app = following_app();
  app.opened_at = t0;
  EXPECT_FALSE(download_window_update(app, done, t0).close) << "box unticked: stays open";
  EXPECT_FALSE(app.close_at.has_value());
  // Ticked after completion: 1.2 s after the tick.
  app.close_when_done = true;
  EXPECT_FALSE(download_window_update(app, done, t0 + 10s).close);
  app.close_when_done = false;  // unticking does not take it back
  PolledJob gone = done;
  gone.removed = true;  // nor does a later removal move it
  EXPECT_FALSE(download_window_update(app, gone, t0 + 11s).close);
  EXPECT_TRUE(download_window_update(app, gone, t0 + 11200ms).close);
}

TEST(DownloadWindowFrame, TitleFocusAndLevelEachHappenOnce) {
  const auto t0 = WindowClock::time_point{} + 5h;
  DownloadWindowApp app = following_app();
  app.opened_at = t0;
  PolledJob none;
  FrameRequests first = download_window_update(app, none, t0);
  EXPECT_TRUE(first.focus_and_attention);
  EXPECT_FALSE(first.title) << "no title before a job is seen";
  EXPECT_FALSE(download_window_update(app, none, t0 + 3s).restore_level) << "on top for 3 s";
  PolledJob seen;
  seen.job = sample_job();
  FrameRequests r = download_window_update(app, seen, t0 + 3001ms);
  EXPECT_FALSE(r.focus_and_attention);
  EXPECT_TRUE(r.restore_level);
  EXPECT_EQ(r.title, "a.bin - Wendrill");
  seen.job->filename = "renamed.bin";
  r = download_window_update(app, seen, t0 + 4s);
  EXPECT_FALSE(r.restore_level);
  EXPECT_FALSE(r.title) << "a later rename keeps the first title";
}

TEST(DownloadWindowPoll, AnswersChangeOnlyWhatTheyTell) {
  PolledJob slot;
  unsigned failures = 0;
  apply_poll_step(slot, read_poll_result(answer(200, write_job_json(sample_job())), failures));
  ASSERT_TRUE(slot.job);
  DownloadJob paused = sample_job(JobStatus::Paused);
  apply_poll_step(slot, read_poll_result(answer(204, write_job_json(paused)), failures));
  EXPECT_EQ(slot.job->status, JobStatus::Paused) << "any 2xx status carries the job";
  for (const ApiCallResult& r :
       {answer(200, "{\"id\":1}"), answer(500, write_job_json(sample_job())), answer(302, "")}) {
    apply_poll_step(slot, read_poll_result(r, failures));
    EXPECT_EQ(slot.job->status, JobStatus::Paused);
    EXPECT_FALSE(slot.removed || slot.app_closed);
  }
  apply_poll_step(slot, read_poll_result(answer(404, ""), failures));
  EXPECT_TRUE(slot.removed);
  apply_poll_step(slot, read_poll_result(answer(200, write_job_json(sample_job())), failures));
  EXPECT_TRUE(slot.removed) << "never cleared";
  EXPECT_EQ(slot.job->status, JobStatus::Downloading);
}

// Frames lay their progress over the last whole record; a step the frame does not carry
// asks for the record; a record read while a newer frame came in keeps that frame's progress.
TEST(DownloadWindowFollow, FramesMoveTheRecordAndAStepAsksForItWhole) {
  JobSlot slot;
  DownloadJob job = sample_job();
  job.total_bytes = 1000;
  job.chunks = {{0, 0, 999, 100}};
  job.downloaded_bytes = 100;
  job.started_at = 1700000000;
  job.links = {{"eth0", "10.0.0.2", 100, 50, 1, true, std::nullopt}};
  const std::string frame = progress_to_json(progress_from_job(job));
  EXPECT_EQ(take_frame(frame, kRuleJobId, slot), FrameUse::ReadRecord) << "no record yet";
  EXPECT_FALSE(slot.copy().job);
  unsigned failures = 0;
  slot.apply(read_poll_result(answer(200, write_job_json(job)), failures), slot.frames_seen());

  JobProgress moved = progress_from_job(job);
  moved.downloaded_bytes = 400;
  moved.chunks[0].written = 400;
  moved.speed_bps = 300;
  moved.eta_secs = 2;
  std::string moved_text = progress_to_json(moved);
  const auto pct = moved_text.find("\"progress_pct\":");
  ASSERT_NE(pct, std::string::npos);
  moved_text.replace(pct, moved_text.find(',', pct) - pct, "\"progress_pct\":null");  // not finite, as sent
  EXPECT_EQ(take_frame(moved_text, kRuleJobId, slot), FrameUse::Applied);
  PolledJob seen = slot.copy();
  ASSERT_TRUE(seen.job);
  EXPECT_EQ(seen.job->downloaded_bytes, 400u);
  EXPECT_EQ(seen.job->chunks[0].written, 400u);
  EXPECT_EQ(seen.job->speed_bps, 300u);
  EXPECT_EQ(seen.job->eta_secs, 2u);
  EXPECT_EQ(seen.job->url, job.url) << "what a frame does not carry stays";
  EXPECT_EQ(seen.job->started_at, job.started_at);
  EXPECT_EQ(seen.job->links.size(), 1u);

  // Each step asks for the whole record and still shows at once.
  const std::vector<std::pair<const char*, std::function<void(JobProgress&)>>> steps = {
      {"status", [](JobProgress& p) { p.status = JobStatus::Paused; }},
      {"error", [](JobProgress& p) { p.error = "the server went away"; }},
      {"link expired", [](JobProgress& p) { p.link_expired = true; }},
      {"file name", [](JobProgress& p) { p.filename = "b.bin"; }},
      {"path", [](JobProgress& p) { p.save_path = "/tmp/dl/b.bin"; }},
      {"size learned", [](JobProgress& p) { p.total_bytes.reset(); }},
  };
  for (const auto& [name, change] : steps) {
    JobProgress step = moved;
    change(step);
    EXPECT_EQ(take_frame(progress_to_json(step), kRuleJobId, slot), FrameUse::ReadRecord) << name;
    EXPECT_EQ(take_frame(progress_to_json(moved), kRuleJobId, slot), FrameUse::ReadRecord) << name;
  }
  EXPECT_EQ(take_frame(progress_to_json(moved), kRuleJobId, slot), FrameUse::Applied);

  // A record whose request went out before the last frame came in is older than it.
  const std::uint64_t sent = slot.frames_seen();
  moved.downloaded_bytes = 700;
  moved.chunks[0].written = 700;
  EXPECT_EQ(take_frame(progress_to_json(moved), kRuleJobId, slot), FrameUse::Applied);
  job.note = "read after the request";
  slot.apply(read_poll_result(answer(200, write_job_json(job)), failures), sent);
  seen = slot.copy();
  EXPECT_EQ(seen.job->downloaded_bytes, 700u);
  EXPECT_EQ(seen.job->note, job.note);
  // One whose request went out after it is as new as the server: taken as it is.
  job.downloaded_bytes = 800;
  slot.apply(read_poll_result(answer(200, write_job_json(job)), failures), slot.frames_seen());
  EXPECT_EQ(slot.copy().job->downloaded_bytes, 800u);

  // Other jobs' frames and frames that do not read change nothing.
  DownloadJob other = job;
  other.id = *wendrill_core::Uuid::parse("00000000-10b1-426f-9247-bb680e5fe0c8");
  other.downloaded_bytes = 5;
  const std::uint64_t before = slot.frames_seen();
  for (const std::string& f : {progress_to_json(progress_from_job(other)), std::string("not json"),
                               "{\"id\":\"" + kRuleJobId.to_string() + "\"}"}) {
    EXPECT_EQ(take_frame(f, kRuleJobId, slot), FrameUse::Other) << f;
  }
  EXPECT_EQ(slot.frames_seen(), before);
  EXPECT_EQ(slot.copy().job->downloaded_bytes, 800u);
  EXPECT_FALSE(slot.copy().removed);
}

// While frames carry a running job, the whole record is read only when asked for (a
// frame told of a new status) or for what frames lack: a quiet job (a removal sends no
// frame) and a job's links.
TEST(DownloadWindowFollow, TheRecordIsReadOnlyWhenFramesLackIt) {
  struct Case {
    bool asked, stream_up, frames_came, has_links, reads;
  };
  const Case cases[] = {
      {false, true, true, false, false},  // a running download on the stream
      {true, true, true, false, true},    // a frame told of another status
      {false, true, false, false, true},  // no frame in the last second
      {false, true, true, true, true},    // links' speeds come with the record only
      {false, false, true, false, true},  // the stream is down
      {false, false, false, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(poll_reads_record(c.asked, c.stream_up, c.frames_came, c.has_links), c.reads)
        << c.asked << c.stream_up << c.frames_came << c.has_links;
  }
  // A stream's segments done follow its frames' chunks between reads.
  DownloadJob stream = sample_job();
  stream.kind = JobKind::Hls;
  stream.segments_total = 3;
  JobProgress frame = progress_from_job(stream);
  frame.chunks = {{0, 0, 9, 10}, {1, 0, 9, 10}, {2, 0, 9, 4}};
  lay_progress_over(stream, frame);
  EXPECT_EQ(stream.segments_done, 2u);
}

TEST(DownloadWindowFollow, StreamAddressFromTheApiBase) {
  struct Case {
    const char* base;
    std::optional<std::pair<std::string, std::string>> address;
  };
  for (const Case& c : {Case{"http://127.0.0.1:4173", std::pair<std::string, std::string>{"127.0.0.1", "4173"}},
                        Case{"http://[::1]:9000", std::pair<std::string, std::string>{"::1", "9000"}},
                        Case{"http://localhost:80", std::pair<std::string, std::string>{"localhost", "80"}},
                        Case{"http://127.0.0.1", std::nullopt}, Case{"http://127.0.0.1:", std::nullopt},
                        Case{"http://:4173", std::nullopt}, Case{"ftp://127.0.0.1:21", std::nullopt}}) {
    const auto got = stream_address(c.base);
    ASSERT_EQ(got.has_value(), c.address.has_value()) << c.base;
    if (got) {
      EXPECT_EQ(got->host, c.address->first) << c.base;
      EXPECT_EQ(got->port, c.address->second) << c.base;
    }
  }
}

TEST(DownloadWindowStart, ModesStartTheirStagesAndFields) {
  DownloadWindowApp follow = following_app();
  EXPECT_EQ(follow.stage, Stage::Following);
  EXPECT_EQ(follow.job_id_slot->get(), kRuleJobId);

  NewDialog fresh{"https://x.test/f.iso", "f.iso", "https://x.test/", std::nullopt, "", "Agent/1"};
  DownloadWindowApp form = new_download_window_app(DialogMode{fresh}, "http://127.0.0.1:9", ApiClient(),
                                                   "/home/u/Downloads", WindowClock::now());
  EXPECT_EQ(form.stage, Stage::Editing);
  EXPECT_FALSE(form.job_id_slot->get()) << "nothing is polled before a submit";
  EXPECT_EQ(form.form.url_text, "https://x.test/f.iso");
  EXPECT_EQ(form.form.filename_text, "f.iso");
  EXPECT_EQ(form.form.save_dir_text, "/home/u/Downloads");
  EXPECT_EQ(form.form.kind, "");
  EXPECT_FALSE(form.form.page);
}

TEST(DownloadWindowStart, BindAddressComesFromTheEnvironment) {
  const char* before = std::getenv("WENDRILL_BIND");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  unsetenv("WENDRILL_BIND");
  EXPECT_EQ(api_base_from_env(), "http://127.0.0.1:4173");
  setenv("WENDRILL_BIND", "127.0.0.1:5999", 1);
  EXPECT_EQ(api_base_from_env(), "http://127.0.0.1:5999");
  setenv("WENDRILL_BIND", "\xff\xfe", 1);
  EXPECT_EQ(api_base_from_env(), "http://127.0.0.1:4173") << "not UTF-8: the default";
  if (saved) {
    setenv("WENDRILL_BIND", saved->c_str(), 1);
  } else {
    unsetenv("WENDRILL_BIND");
  }
}

TEST(DownloadWindowSubmit, ResultTurnsTheFormIntoTheFollowedJobOrShowsTheError) {
  DownloadWindowApp app = new_download_window_app(DialogMode{NewDialog{"  ", {}, {}, {}, {}, {}}}, "http://127.0.0.1:9",
                                                  ApiClient(), "", WindowClock::now());
  start_submit(app);
  ASSERT_TRUE(app.form_error);
  EXPECT_EQ(app.form_error->refusal, ui::Refusal("Paste a file URL first.", ui::FormField::Link));
  EXPECT_EQ(app.stage, Stage::Editing);
  EXPECT_FALSE(app.submitting);

  // A submit in flight, as start_submit leaves it.
  app.submitting = true;
  app.stage = Stage::Submitting;
  app.submit_result = std::make_shared<OneShot<SubmitOutcome>>();
  take_submit_result(app);
  EXPECT_EQ(app.stage, Stage::Submitting) << "nothing arrived yet";
  app.submit_result->put(wendrill_core::fail(ui::Refusal(R"({"error":"invalid url: x"})")));
  take_submit_result(app);
  EXPECT_EQ(app.stage, Stage::Editing);
  EXPECT_FALSE(app.submitting);
  ASSERT_TRUE(app.form_error);
  EXPECT_EQ(app.form_error->refusal.text, R"({"error":"invalid url: x"})");

  app.submitting = true;
  app.stage = Stage::Submitting;
  app.submit_result = std::make_shared<OneShot<SubmitOutcome>>();
  app.submit_result->put(sample_job());
  take_submit_result(app);
  EXPECT_EQ(app.stage, Stage::Following);
  EXPECT_EQ(app.job_id_slot->get(), kRuleJobId);
  const PolledJob shown = app.job_slot->copy();
  ASSERT_TRUE(shown.job) << "the job shows before the first poll";
  EXPECT_EQ(shown.job->filename, "a.bin");
}

TEST(ProgressText, PercentageAndTransfer) {
  struct Case {
    JobKind kind;
    JobStatus status;
    std::optional<std::uint64_t> total;
    std::uint64_t done;
    std::uint32_t seg_total, seg_done;
    const char* percent;
    const char* transfer;
  };
  const Case cases[] = {
      {JobKind::File, JobStatus::Downloading, 2048, 1024, 0, 0, "50%", "1.0 KB / 2.0 KB"},
      {JobKind::File, JobStatus::Downloading, std::nullopt, 1023, 0, 0, "--", "1023 B / checking size..."},
      {JobKind::File, JobStatus::Queued, std::nullopt, 0, 0, 0, "--", "0 B / checking size..."},
      {JobKind::File, JobStatus::Paused, std::nullopt, 1536 * 1024, 0, 0, "--", "1.5 MB / \u2014"},
      {JobKind::File, JobStatus::Completed, 0, 0, 0, 0, "0%", "0 B / 0 B"},
      {JobKind::File, JobStatus::Downloading, 100, 150, 0, 0, "150%", "150 B / 100 B"},
      {JobKind::Hls, JobStatus::Downloading, 4096, 1024, 10, 3, "30%", "1.0 KB / ~4.0 KB"},
      {JobKind::Hls, JobStatus::Completed, 4096, 4096, 10, 10, "100%", "4.0 KB / 4.0 KB"},
      // The segments fetched add up to more than the joined file: done is the file.
      {JobKind::Hls, JobStatus::Completed, 924160, 1034342, 31, 31, "100%", "902.5 KB / 902.5 KB"},
      {JobKind::Hls, JobStatus::Downloading, std::nullopt, 1024, 10, 5, "--", "1.0 KB / checking size..."},
      {JobKind::Hls, JobStatus::Downloading, 1000, 10, 0, 0, "0%", "10 B / ~1000 B"},
  };
  for (const Case& c : cases) {
    DownloadJob j = sample_job(c.status);
    j.kind = c.kind;
    j.total_bytes = c.total;
    j.downloaded_bytes = c.done;
    j.segments_total = c.seg_total;
    j.segments_done = c.seg_done;
    EXPECT_EQ(percent_text(j), c.percent) << c.transfer;
    EXPECT_EQ(transfer_text(j), c.transfer);
  }
  DownloadJob stream = sample_job();
  stream.kind = JobKind::Hls;
  stream.segments_total = 4;
  stream.segments_done = 1;
  EXPECT_DOUBLE_EQ(job_percentage(stream), 25.0) << "the bar follows the segments without a total";
}

TEST(ProgressText, ElapsedTime) {
  struct Case {
    JobStatus status;
    std::optional<std::int64_t> started, completed;
    std::int64_t now;
    const char* text;
  };
  const Case cases[] = {
      {JobStatus::Downloading, 1000, std::nullopt, 1247, "4:07"},
      {JobStatus::Connecting, 0, std::nullopt, 3599, "59:59"},
      {JobStatus::Queued, 0, std::nullopt, 3600, "1:00:00"},
      {JobStatus::Downloading, 0, std::nullopt, 3729, "1:02:09"},
      {JobStatus::Downloading, 2000, std::nullopt, 1000, "0:00"},  // a clock that went back
      {JobStatus::Completed, 100, 160, 99999, "1:00"},
      {JobStatus::Completed, 100, std::nullopt, 130, "0:30"},
      {JobStatus::Paused, 100, std::nullopt, 130, "\u2014"},
      {JobStatus::Failed, 100, std::nullopt, 130, "\u2014"},
      {JobStatus::Queued, std::nullopt, std::nullopt, 130, "\u2014"},
      {JobStatus::Downloading, INT64_MIN, std::nullopt, INT64_MAX, "2562047788015215:30:07"},
  };
  for (const Case& c : cases) {
    DownloadJob j = sample_job(c.status);
    j.started_at = c.started;
    j.completed_at = c.completed;
    EXPECT_EQ(elapsed_text(j, c.now), c.text) << c.now;
  }
}

TEST(ProgressText, LinksConnectionsAndButtons) {
  DownloadJob j = sample_job();
  j.chunk_count = 8;
  EXPECT_EQ(connection_count(j), 8u) << "no links: the chunk count";
  wendrill_core::LinkStat a{"eth0", "10.0.0.2", 300, 0, 3, true, std::nullopt};
  wendrill_core::LinkStat b{"wlan0", "10.0.0.3", 100, 0, 2, false, "timed out"};
  j.links = {a, b};
  EXPECT_EQ(connection_count(j), 5u);
  // A file that does not run holds none, whatever its last links and ranges said.
  for (JobStatus s :
       {JobStatus::Queued, JobStatus::Paused, JobStatus::Completed, JobStatus::Failed, JobStatus::Cancelled}) {
    DownloadJob ended = j;
    ended.status = s;
    EXPECT_EQ(connection_count(ended), 0u) << wendrill_core::job_status_word(s);
  }
  // A stream counts its segment transfers under way (a table of 31 segments).
  DownloadJob stream = sample_job(JobStatus::Downloading);
  stream.kind = JobKind::Hls;
  stream.chunk_count = 31;
  stream.chunks.assign(31, wendrill_core::ChunkState{0, 0, 999, 1000});
  stream.chunks[4].written = 10;
  stream.chunks[5].written = 999;
  stream.chunks[6].written = 0;
  EXPECT_EQ(connection_count(stream), 2u);
  stream.status = JobStatus::Completed;
  EXPECT_EQ(connection_count(stream), 0u);
  LinkTotals t = link_totals(j);
  EXPECT_FLOAT_EQ(link_share(a, t), 0.75f) << "no speed: share of the bytes";
  j.links[0].speed_bps = 100;
  j.links[1].speed_bps = 300;
  t = link_totals(j);
  EXPECT_FLOAT_EQ(link_share(j.links[1], t), 0.75f) << "by speed while anything moves";
  EXPECT_FLOAT_EQ(link_share(a, LinkTotals{}), 0.0f);
  EXPECT_EQ(link_state(a), LinkState::Active);
  EXPECT_EQ(link_state(b), LinkState::Failed);
  EXPECT_EQ(link_stopped_text(b), "wlan0 stopped: timed out");
  b.active = true;
  EXPECT_EQ(link_state(b), LinkState::Active) << "an error while still active shows no line";
  EXPECT_EQ(link_stopped_text(b), "");

  EXPECT_EQ(job_actions(JobStatus::Queued), (JobActions{FirstAction::Resume, true}));
  EXPECT_EQ(job_actions(JobStatus::Paused), (JobActions{FirstAction::Resume, true}));
  EXPECT_EQ(job_actions(JobStatus::Failed), (JobActions{FirstAction::Resume, true}));
  EXPECT_EQ(job_actions(JobStatus::Connecting), (JobActions{FirstAction::Pause, true}));
  EXPECT_EQ(job_actions(JobStatus::Downloading), (JobActions{FirstAction::Pause, true}));
  EXPECT_EQ(job_actions(JobStatus::Completed), (JobActions{FirstAction::OpenFile, false}));
  EXPECT_EQ(job_actions(JobStatus::Cancelled), (JobActions{FirstAction::None, false}));

  EXPECT_EQ(containing_folder("/tmp/dl/a.bin"), "/tmp/dl");
  EXPECT_EQ(containing_folder("a.bin"), "a.bin");
}

TEST(ApiReplies, SettingsFromResponse) {
  const auto failed = settings_from_response(no_answer());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Connection refused");
  const auto refused = settings_from_response(answer(200, "{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error decoding response body: missing field `download_dir` at line 1 column 2");
  AppSettings s = default_settings();
  s.download_dir = "/home/u/Downloads/\u00e9t\u00e9";
  s.ignored_update_version = "2.0.0";
  // Whatever the status, the body is read.
  const auto read = settings_from_response(answer(500, settings_to_json(s)));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, s);
  EXPECT_FALSE(settings_from_response(answer(200, "{\"download_dir\":\"\xff\"}")));
}

}  // namespace
}  // namespace wendrill
