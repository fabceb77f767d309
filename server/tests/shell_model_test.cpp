/*
 * Checks the plain functions behind the window's pages without opening a window: totals and chart
 * points, detection of new downloads, pruning of the selection, expiry of status messages, and the
 * texts, badges and colours shown to the user. Most tests build their input by hand, with job and
 * id_of making jobs whose ids follow from their names, and compare exact results. Two functions
 * change the set passed to them, so the order of calls matters there: detect_new_downloads adds to
 * the known ids and prune_selection removes from the selected ones. Times are passed in as values,
 * so nothing waits on a clock.
 */
#include "ui/shell_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "ui/settings_text.h"
#include "widgets/badges.h"
#include "widgets/text_case.h"

namespace {

using namespace wendrill::ui;

// Uses the first 16 bytes of the name as the id and leaves the rest zero. Equal names give equal
// ids, which lets a test refer to a job by name; names that share their first 16 bytes would
// collide.
JobId id_of(std::string_view name) {
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 16), bytes.begin());
  return JobId(bytes);
}

// The file name is the name plus ".bin", so job("n1", ...) is reported as "n1.bin". Fields not set
// here keep their defaults.
Job job(std::string name, JobStatus status, std::uint64_t speed = 0, std::uint64_t downloaded = 0,
        std::int64_t created = 1000) {
  Job j;
  j.id = id_of(name);
  j.filename = name + ".bin";
  j.status = status;
  j.speed_bps = speed;
  j.downloaded_bytes = downloaded;
  j.created_at = created;
  return j;
}

TEST(ShellStats, SumsByStatus) {
  EXPECT_EQ(compute_stats({}).throughput_bps, 0u);
  const std::vector<Job> jobs = {
      job("a", JobStatus::Downloading, 1000, 10), job("b", JobStatus::Downloading, 24, 20),
      job("c", JobStatus::Connecting, 500, 30),  // speed of a job that is not downloading is not counted
      job("d", JobStatus::Queued, 0, 0),          job("e", JobStatus::Completed, 7, 1 << 20),
      job("f", JobStatus::Paused, 9, 5),          job("g", JobStatus::Failed, 0, 6),
      job("h", JobStatus::Cancelled, 0, 7),
  };
  // Throughput is 1000 + 24 from the two downloading jobs; the speeds 500, 7 and 9 are left out.
  // Transferred bytes, by contrast, are summed over every status, cancelled and failed included.
  const ShellStats s = compute_stats(jobs);
  EXPECT_EQ(s.throughput_bps, 1024u);
  EXPECT_EQ(s.active, 3u) << "connecting and downloading, not queued";
  EXPECT_EQ(live_transfers(jobs).size(), s.active) << "what the Monitor page lists";
  EXPECT_EQ(s.completed, 1u);
  EXPECT_EQ(s.transferred, 10u + 20 + 30 + (1 << 20) + 5 + 6 + 7);
}

TEST(ShellChart, HistoryRingAndPoints) {
  // The history starts with 80 zeros and keeps that length, so a chart has its full width from the
  // first frame.
  ThroughputHistory h;
  ASSERT_EQ(h.samples().size(), 80u);
  EXPECT_EQ(h.newest(), 0u);
  // All zeros: a flat line 4 above the bottom, newest on the right edge.
  auto pts = chart_points(h.samples(), 10, 100, 790, 160, 4);
  // The chart box starts at (10, 100) and is 790 by 160. Eighty points leave 79 gaps of 10, so the
  // last x is 10 + 790 = 800. The flat line lies at 100 + 160 - 4 = 256, and it must come out
  // finite although the largest sample is zero.
  ASSERT_EQ(pts.size(), 80u);
  EXPECT_FLOAT_EQ(pts.front().x, 10);
  EXPECT_FLOAT_EQ(pts.back().x, 800);
  for (const auto& p : pts) EXPECT_FLOAT_EQ(p.y, 256);
  // Pushing 1 to 85 into 80 places drops the oldest entries: the zeros go first, then 1 to 5,
  // which leaves 6 at the front.
  for (std::uint64_t i = 1; i <= 85; ++i) h.push(i);
  EXPECT_EQ(h.samples().size(), 80u);
  EXPECT_EQ(h.samples().front(), 6u);
  EXPECT_EQ(h.newest(), 85u);
  // Equal non-zero samples: a straight line along the top margin.
  std::deque<std::uint64_t> equal(5, 777);
  for (const auto& p : chart_points(equal, 0, 0, 100, 160, 4)) EXPECT_FLOAT_EQ(p.y, 4);
  // A single sample sits at the left edge.
  pts = chart_points(std::deque<std::uint64_t>{3}, 0, 0, 100, 160, 4);
  // One sample has no gaps to share the width between, so its x must not come from dividing by the
  // count less one.
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_FLOAT_EQ(pts[0].x, 0);
  EXPECT_TRUE(chart_points({}, 0, 0, 100, 160, 4).empty());
}

TEST(ShellRefresh, NewDownloadsAreSeenOnceAndOnlyWhenFreshAndActive) {
  std::set<JobId> known = {id_of("old")};
  const std::int64_t started = 1000;
  std::vector<Job> jobs = {
      job("old", JobStatus::Downloading, 0, 0, 2000),  // already known
      job("before", JobStatus::Queued, 0, 0, 999),     // created before the window
      job("done", JobStatus::Completed, 0, 0, 1500),   // finished before first seen
      job("n1", JobStatus::Queued, 0, 0, 1000),        // created exactly at start counts
      job("n2", JobStatus::Connecting, 0, 0, 1001),   job("n3", JobStatus::Downloading, 0, 0, 1002),
  };
  // The call also records ids in known. Names come back in the order of the job list.
  EXPECT_EQ(detect_new_downloads(jobs, known, started), (std::vector<std::string>{"n1.bin", "n2.bin", "n3.bin"}));
  // All six ids are recorded, including "before" and "done", which were not reported. This is what
  // keeps the second call silent.
  EXPECT_EQ(known.size(), 6u);
  EXPECT_TRUE(detect_new_downloads(jobs, known, started).empty());
  // A job first seen as failed is recorded but raises nothing.
  jobs.push_back(job("f", JobStatus::Failed, 0, 0, 5000));
  EXPECT_TRUE(detect_new_downloads(jobs, known, started).empty());
  // Since the failed job is now known, it would not be announced as new if it became active later.
  EXPECT_TRUE(known.contains(id_of("f")));
}

TEST(ShellRefresh, SelectionLosesRemovedJobs) {
  std::set<JobId> selected = {id_of("a"), id_of("gone"), id_of("c")};
  const std::vector<Job> jobs = {job("a", JobStatus::Paused), job("b", JobStatus::Paused), job("c", JobStatus::Queued)};
  // Only ids without a job are removed; "b" exists but was not selected and must not be added.
  prune_selection(selected, jobs);
  EXPECT_EQ(selected, (std::set<JobId>{id_of("a"), id_of("c")}));
}

TEST(ShellStatus, ExpiresStrictlyAfterThreeSeconds) {
  using namespace std::chrono;
  const auto t = steady_clock::now();
  StatusMessage first{"Removed", t};
  StatusMessage second{"Settings saved", t + milliseconds(10)};  // replaces the first, timed from its own call
  // The second message is only 2990 ms old here; its limit falls at t + 3010 ms, where it is still
  // shown.
  EXPECT_FALSE(status_expired(second, t + seconds(3)));
  EXPECT_FALSE(status_expired(second, t + milliseconds(3010)));
  EXPECT_TRUE(status_expired(second, t + milliseconds(3011)));
  EXPECT_FALSE(status_expired(first, t + seconds(3)));
  // A single nanosecond past the limit counts, so the age must not be rounded to milliseconds or
  // seconds before the comparison.
  EXPECT_TRUE(status_expired(first, t + seconds(3) + nanoseconds(1)));
}

TEST(ShellPower, Labels) {
  // Indexed by the numeric value of PowerAction, so the order must follow the enum and there must
  // be kPowerActionCount entries.
  const char* labels[] = {"Do nothing", "Close Wendrill", "Sleep the PC", "Hibernate the PC", "Shut down the PC"};
  for (std::uint8_t i = 0; i < kPowerActionCount; ++i) {
    EXPECT_EQ(power_action_label(static_cast<wendrill::PowerAction>(i)), labels[i]);
  }
}

TEST(SettingsText, EditTextsFromSettings) {
  // Bytes become KiB rounded down: 1500 / 1024 gives 1 and 1023 / 1024 gives 0. No limit is an
  // empty text, distinct from "0". UINT64_MAX / 1024 is 2^54 - 1, printed in full.
  EXPECT_EQ(speed_limit_text(1500), "1");
  EXPECT_EQ(speed_limit_text(1023), "0");
  EXPECT_EQ(speed_limit_text(std::nullopt), "");
  EXPECT_EQ(speed_limit_text(UINT64_MAX), "18014398509481983");
  // Seconds become whole hours rounded down, so 5400, an hour and a half, gives 1.
  EXPECT_EQ(auto_delete_text(7200), "2");
  EXPECT_EQ(auto_delete_text(5400), "1");
  EXPECT_EQ(auto_delete_text(std::nullopt), "");
  EXPECT_EQ(extensions_text({"mp4", "mkv"}), "mp4, mkv");
  EXPECT_EQ(extensions_text({}), "");
  // Empty entries are kept, which leaves a leading separator.
  EXPECT_EQ(extensions_text({"", "a"}), ", a");
}

TEST(SettingsText, EditCopiesOfAWholeRecord) {
  wendrill::AppSettings s = wendrill::default_settings();
  s.download_dir = "/data/dl";
  s.default_chunks = 12;
  s.max_concurrent = 3;
  s.global_speed_limit_bps = 1500;
  s.default_auto_delete_secs = 5400;
  s.metered_cap_mb = 0;
  // The repeated address collapses in the edit copy, which holds the selection as a set.
  s.bonding_links = {"10.0.0.2", "192.168.1.4", "10.0.0.2"};
  s.bonding_metered = {"192.168.1.4"};
  s.sort_rules = {{"Video", {"mp4", "mkv"}, "Videos"}, {"Empty", {}, "Other"}};
  s.scan_defender = true;
  s.metered_policy = wendrill::MeteredPolicy::Allow;
  const SettingsEdit e = settings_edit_copies(s);
  EXPECT_EQ(e.download_dir, "/data/dl");
  EXPECT_EQ(e.chunks, "12");
  EXPECT_EQ(e.max_concurrent, "3");
  EXPECT_EQ(e.speed_limit, "1");
  EXPECT_EQ(e.auto_delete, "1");
  EXPECT_EQ(e.metered_cap, "0");
  // The extension texts run parallel to sort_rules by index, so a rule without extensions still
  // needs its empty entry.
  EXPECT_EQ(e.sort_rule_extensions, (std::vector<std::string>{"mp4, mkv", ""}));
  EXPECT_EQ(e.sort_rules, s.sort_rules);
  EXPECT_EQ(e.bonding_selected, (std::set<std::string>{"10.0.0.2", "192.168.1.4"}));
  EXPECT_EQ(e.bonding_metered_selected, (std::set<std::string>{"192.168.1.4"}));
  EXPECT_TRUE(e.scan_defender);
  EXPECT_EQ(e.autostart, s.autostart);
  EXPECT_EQ(e.prompt_save_location, s.prompt_save_location);
  EXPECT_EQ(e.metered_policy, wendrill::MeteredPolicy::Allow);
  s.global_speed_limit_bps.reset();
  s.default_auto_delete_secs.reset();
  EXPECT_EQ(settings_edit_copies(s).speed_limit, "");
  EXPECT_EQ(settings_edit_copies(s).auto_delete, "");
  const NewDownloadDefaults d = new_download_defaults(s);
  EXPECT_EQ(d.save_dir, "/data/dl");
  EXPECT_EQ(d.chunks, "12");
}

TEST(Badges, FinishingBadgesAndPills) {
  EXPECT_EQ(checksum_badge("verified", std::nullopt)->text, "CHECKSUM VERIFIED");
  EXPECT_EQ(checksum_badge("mismatch", std::nullopt)->text, "CHECKSUM DOES NOT MATCH");
  // A computed checksum without a digest shows just the ellipsis. In the next case "sha256:é"
  // takes 8 of the 23 characters, leaving room for 15 of the 30 letters.
  EXPECT_EQ(checksum_badge("computed", std::nullopt)->text, "\u2026");
  // 23 characters, not bytes: the "é"s are two bytes each.
  EXPECT_EQ(checksum_badge("computed", std::string("sha256:é") + std::string(30, 'a'))->text,
            "sha256:é" + std::string(15, 'a') + "\u2026");
  // States are matched exactly, so a capital letter gives no badge, and neither does a digest
  // without a state.
  EXPECT_FALSE(checksum_badge("Verified", std::nullopt));
  EXPECT_FALSE(checksum_badge(std::nullopt, std::string("x")));
  EXPECT_EQ(scan_badge("clean")->fill, palette::kSuccessFill);
  EXPECT_EQ(scan_badge("threat")->text, "DEFENDER: THREAT FOUND");
  EXPECT_EQ(scan_badge("scanning")->text_colour, palette::kAccent);
  EXPECT_EQ(scan_badge("unavailable")->text, "DEFENDER SCAN UNAVAILABLE");
  EXPECT_FALSE(scan_badge("Clean"));
  EXPECT_EQ(status_pill(JobStatus::Downloading).text, "DOWNLOADING");
  EXPECT_EQ(status_pill(JobStatus::Cancelled).fill, palette::kDangerFill);
  EXPECT_EQ(status_pill(JobStatus::Paused).text_colour, palette::kWaiting);
}

TEST(Badges, BarsAndCase) {
  // An end of UINT64_MAX - 1 leaves no length to measure against: the bar is empty with nothing
  // written and full from the first byte.
  constexpr std::uint64_t kOpen = UINT64_MAX - 1;
  const auto chunk = [](std::uint64_t start, std::uint64_t end, std::uint64_t written) {
    Chunk c;
    c.start = start;
    c.end = end;
    c.written = written;
    return c;
  };
  EXPECT_FLOAT_EQ(chunk_fill(chunk(0, kOpen, 0)), 0);
  EXPECT_FLOAT_EQ(chunk_fill(chunk(0, kOpen, 1)), 1);
  // Both ends are inclusive, so 100 to 199 is 100 bytes and 50 written fills half.
  EXPECT_FLOAT_EQ(chunk_fill(chunk(100, 199, 50)), 0.5f);
  EXPECT_FLOAT_EQ(chunk_fill(chunk(100, 50, 0)), 0);  // end below start counts as length 1
  EXPECT_FLOAT_EQ(chunk_fill(chunk(0, 9, 1000)), 1);  // never above full
  // The inclusive length of this range, 2^64, does not fit in 64 bits and would wrap to zero; the
  // result must still be 0.
  EXPECT_FLOAT_EQ(chunk_fill(chunk(0, UINT64_MAX, 0)), 0);
  EXPECT_EQ(progress_end_colour(1.0f), (Rgba{255, 106, 0}));
  EXPECT_EQ(progress_end_colour(7.0f), (Rgba{255, 106, 0}));
  EXPECT_EQ(progress_end_colour(-1.0f), (Rgba{255, 216, 0}));
  // Only green changes, from 216 at 0 to 106 at 1, so halfway it is (216 + 106) / 2 = 161. The
  // values outside 0 to 1 above are clamped to the ends.
  EXPECT_EQ(progress_end_colour(0.5f), (Rgba{255, 161, 0}));
  EXPECT_EQ(to_upper("Link monitor"), "LINK MONITOR");
  // Upper-casing works on Unicode characters and can lengthen the text: ß becomes SS.
  EXPECT_EQ(to_upper("ärger · straße · ελλάδα · файл"), "ÄRGER · STRASSE · ΕΛΛΆΔΑ · ФАЙЛ");
  // A byte that is not valid UTF-8 becomes U+FFFD and the text after it is still converted. The
  // literal is split because "\xffa" would be read as one hex escape.
  EXPECT_EQ(to_upper("\xff"
                     "a"),
            "\uFFFD"
            "A");
}

}  // namespace
