// The main window's job model and the drawing of long lists: jobs changed one at a time
// keep their place and the newest-first order; the pages' filter and sort are made anew
// only when the order can have changed; a long list draws only the rows on screen, with
// the scroll range of the whole list, however tall each row is.
#include "ui/job_list.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/headless_ui.h"
#include "support/main_window_headless.h"
#include "support/recording_hooks.h"
#include "ui/main_app.h"
#include "ui/main_window.h"
#include "ui/queue_page.h"
#include "ui/row_clipper.h"
#include "ui/shell_model.h"

namespace {

using namespace wendrill::ui;

Job job(int n, std::int64_t created, JobStatus status = JobStatus::Completed) {
  Job j;
  j.id = wendrill_test::numbered_job_id(n);
  j.filename = "file-" + std::to_string(n) + ".bin";
  j.created_at = created;
  j.status = status;
  return j;
}

// Through 100 adds and removes, one at a time and by the full copy that follows a lag,
// the window's model (its rows, the ids it has looked at, the selection) keeps no id of a
// removed job.
TEST(JobModel, ForgetsEveryRemovedJob) {
  wendrill_test::RecordingHooks recorded;
  MainApp app;
  app.hooks = recorded.hooks();
  std::deque<wendrill::JobChanges> feed;
  app.hooks.jobs.take_job_changes = [&feed] {
    wendrill::JobChanges next;
    if (!feed.empty()) {
      next = std::move(feed.front());
      feed.pop_front();
    }
    return next;
  };
  std::vector<Job> live;
  const auto step = [&](wendrill::JobChanges changes) {
    feed.push_back(std::move(changes));
    refresh_jobs(app);
  };
  for (int n = 0; n < 100; ++n) {
    live.push_back(job(n, n));
    app.model.selected.insert(live.back().id);
    step({false, {live.back()}, {}});
    if (n % 3 == 2) {  // the oldest still there goes
      step({false, {}, {live.front().id}});
      live.erase(live.begin());
    }
  }
  // A lag: the full copy holds only the newer half.
  live.erase(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(live.size() / 2));
  step({true, {live.rbegin(), live.rend()}, {}});
  ASSERT_EQ(app.model.jobs.size(), live.size());
  EXPECT_EQ(app.model.known.size(), live.size());
  EXPECT_EQ(app.model.selected.size(), live.size());
  std::vector<JobId> gone;
  for (const Job& j : live) gone.push_back(j.id);
  step({false, {}, gone});
  EXPECT_TRUE(app.model.jobs.empty());
  EXPECT_TRUE(app.model.known.empty()) << app.model.known.size() << " removed ids still known";
  EXPECT_TRUE(app.model.selected.empty());
}

std::vector<std::string> names(const JobList& list) {
  std::vector<std::string> out;
  for (const Job& j : list) out.push_back(j.filename);
  return out;
}

TEST(JobList, ChangesKeepPlacesAndTheOrderCountsOnlyWhatPagesSortOn) {
  JobList list({job(3, 300), job(2, 200), job(1, 100)});
  const std::uint64_t order = list.order(), version = list.version();

  // Progress of a job: in place, a new version, the same order.
  Job moving = *list.find(wendrill_test::numbered_job_id(2));
  moving.downloaded_bytes = 500;
  list.put(moving);
  EXPECT_EQ(names(list), (std::vector<std::string>{"file-3.bin", "file-2.bin", "file-1.bin"}));
  EXPECT_EQ(list.find(moving.id)->downloaded_bytes, 500u);
  EXPECT_GT(list.version(), version);
  EXPECT_EQ(list.order(), order);

  // A status or a name changes what the pages filter on.
  moving.status = JobStatus::Cancelled;
  list.put(moving);
  EXPECT_GT(list.order(), order);

  // New jobs go where their creation time puts them (the newest first; of one second the
  // last added first); a removed one leaves, the others keep their order.
  list.put(job(4, 400));
  list.put(job(5, 150));
  list.put(job(6, 200));
  EXPECT_EQ(names(list), (std::vector<std::string>{"file-4.bin", "file-3.bin", "file-6.bin", "file-2.bin", "file-5.bin",
                                                   "file-1.bin"}));
  EXPECT_TRUE(list.erase(wendrill_test::numbered_job_id(3)));
  EXPECT_FALSE(list.erase(wendrill_test::numbered_job_id(3)));
  EXPECT_EQ(list.find(wendrill_test::numbered_job_id(3)), nullptr);
  EXPECT_EQ(names(list),
            (std::vector<std::string>{"file-4.bin", "file-6.bin", "file-2.bin", "file-5.bin", "file-1.bin"}));
  EXPECT_EQ(list.find(wendrill_test::numbered_job_id(1))->filename, "file-1.bin");  // the index follows
}

// The feed's changes applied a batch at a time give the list that one change at a time
// gives (places, records, the top bar's figures), through new jobs of one second, progress,
// status changes, a job seen again under another creation time and removals.
TEST(JobList, ABatchOfChangesGivesWhatOneAtATimeGives) {
  std::mt19937 random(53);  // fixed: the same steps every run
  JobList batched, single;
  for (int round = 0; round < 60; ++round) {
    std::vector<Job> changes;
    std::vector<JobId> gone;
    const int count = 1 + static_cast<int>(random() % 12);
    for (int k = 0; k < count; ++k) {
      const int n = static_cast<int>(random() % 80);
      Job j = job(n, 100 + static_cast<std::int64_t>(random() % 6));
      if (const Job* held = single.find(j.id); held != nullptr && random() % 4 != 0) j.created_at = held->created_at;
      j.status = static_cast<JobStatus>(random() % 8);
      j.downloaded_bytes = random() % 5000;
      j.speed_bps = random() % 700;
      if (random() % 5 == 0) {
        gone.push_back(j.id);
      } else {
        changes.push_back(j);
      }
    }
    for (const Job& j : changes) single.put(j);
    for (const JobId& id : gone) single.erase(id);
    batched.put_all(changes);
    std::set<JobId> listed;  // of the ids removed, those the list holds
    for (const JobId& id : gone) {
      if (batched.find(id) != nullptr) listed.insert(id);
    }
    EXPECT_EQ(batched.erase_all(gone), listed.size());
    ASSERT_EQ(names(batched), names(single)) << "round " << round;
    for (const Job& j : single) {
      const Job* b = batched.find(j.id);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->status, j.status);
      EXPECT_EQ(b->downloaded_bytes, j.downloaded_bytes);
    }
    const ShellStats counted = compute_stats(single);
    for (const JobList* list : {&batched, &single}) {
      EXPECT_EQ(list->stats().throughput_bps, counted.throughput_bps) << "round " << round;
      EXPECT_EQ(list->stats().active, counted.active);
      EXPECT_EQ(list->stats().completed, counted.completed);
      EXPECT_EQ(list->stats().transferred, counted.transferred);
    }
  }
}

TEST(JobList, TheQueuesRowsAreMadeAnewOnlyWhenTheyCanChange) {
  MainApp app;
  std::vector<Job> jobs;
  for (int n = 0; n < 50; ++n) jobs.push_back(job(n, 1000 - n, n % 2 ? JobStatus::Completed : JobStatus::Paused));
  app.model.jobs.replace_all(jobs);
  app.queue.view.filter = kPaused;
  const PageRows* rows = &queue_rows(app);
  ASSERT_EQ(rows->ids.size(), 25u);
  const std::vector<std::size_t> before = rows->rows;
  app.queue.rows.rows.front() = 49;  // marked: kept while nothing it rests on changes
  Job progress = jobs[0];
  progress.downloaded_bytes = 10;
  app.model.jobs.put(progress);
  EXPECT_EQ(queue_rows(app).rows.front(), 49u);
  Job paused_no_more = jobs[0];
  paused_no_more.status = JobStatus::Failed;
  app.model.jobs.put(paused_no_more);
  EXPECT_EQ(queue_rows(app).ids.size(), 24u);
  app.queue.view.newest_first = false;
  EXPECT_EQ(app.model.jobs[queue_rows(app).rows.front()].filename, "file-48.bin");
}

// 1000 rows in a 600-pixel list: a handful drawn at the top, the middle ones once scrolled
// there, the scroll range about as tall as all of them, also when rows differ in height.
TEST(RowClipper, DrawsOnlyTheRowsOnScreen) {
  wendrill_test::HeadlessUi ui;
  std::vector<JobId> ids;
  for (int n = 0; n < 1000; ++n) ids.push_back(wendrill_test::numbered_job_id(n));
  const auto tall = [](std::size_t i) { return i % 3 == 0 ? 120.0f : 60.0f; };  // pixels
  RowPlaces places;
  std::vector<std::size_t> drawn;
  float content = 0;
  std::optional<float> scroll_to;
  const auto draw = [&] {
    drawn.clear();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 800));
    ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::BeginChild("##list", ImVec2(600, 600));
    if (scroll_to) ImGui::SetScrollY(*scroll_to);
    draw_clipped_rows(ids, places, 80, [&](std::size_t i) {
      drawn.push_back(i);
      ImGui::Dummy(ImVec2(100, tall(i) - ImGui::GetStyle().ItemSpacing.y));
    });
    content = ImGui::GetCurrentWindow()->ContentSize.y;
    ImGui::EndChild();
    ImGui::End();
  };
  float whole = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) whole += tall(i);
  // Placed by guess first, by what was measured after that: rows not drawn yet count as
  // the rows measured on average, so the range is the list's to within a row or so.
  ASSERT_TRUE(ui.holds_within(
      draw, [&] { return std::abs(content - whole) < 120; }, 10))
      << content << " against " << whole;
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.front(), 0u);
  EXPECT_LE(drawn.size(), 14u);  // 600 px of 60-120 px rows, and one more on each side
  for (std::size_t k = 1; k < drawn.size(); ++k) EXPECT_EQ(drawn[k], drawn[k - 1] + 1);

  // Scrolled to the middle: the rows there, none from the top.
  scroll_to = whole / 2;
  ui.frame(draw);
  ui.frame(draw);
  ASSERT_FALSE(drawn.empty());
  EXPECT_GT(drawn.front(), 400u);
  EXPECT_LT(drawn.back(), 600u);
  EXPECT_LE(drawn.size(), 14u);

  // Short lists are drawn whole.
  ids.resize(kClipRowsAbove);
  places.stale = true;
  scroll_to = 0.0f;
  ui.frame(draw);
  EXPECT_EQ(drawn.size(), kClipRowsAbove);
}

}  // namespace
