/*
 * Decides which jobs the queue shows and in what order, and builds the texts and the progress
 * share of a single job. visible_rows prepares the search text once, tests each job by tab and
 * then by text, and sorts the positions that are left; visible_jobs copies jobs along that result.
 * Nothing is kept between calls, and the current time is passed in by the caller.
 */
#include "ui/queue_model.h"

#include <algorithm>
#include <cstdio>

#include "base/white_space.h"
#include "ui/local_time.h"
#include "widgets/badges.h"
#include "widgets/format.h"
#include "widgets/text_case.h"

namespace wendrill::ui {

// Active and Failed are ranges of JobStatus's numeric values, 0 to 2 and 5 upwards, so renumbering
// the statuses changes what these tabs show. An unknown filter shows no job.
bool tab_shows(std::uint8_t filter, JobStatus status) {
  const auto n = static_cast<std::uint8_t>(status);
  switch (filter) {
    case kAll: return true;
    case kActive: return n <= 2;
    case kPaused: return status == JobStatus::Paused;
    case kDone: return status == JobStatus::Completed;
    case kFailed: return n >= 5;
    default: return false;
  }
}

std::string search_query(std::string_view search) { return to_lower(wendrill_core::trim_white_space(search)); }

bool job_filter(const Job& job, std::uint8_t filter, std::string_view query) {
  if (!tab_shows(filter, job.status)) return false;
  if (query.empty()) return true;
  // Each field is searched by itself, so a match cannot run from the end of one into the next.
  for (const std::string* field : {&job.filename, &job.url, &job.save_path}) {
    if (to_lower(*field).find(query) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::size_t> visible_rows(std::span<const Job> jobs, const QueueView& view) {
  const std::string query = search_query(view.search);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (job_filter(jobs[i], view.filter, query)) out.push_back(i);
  }
  // `jobs` is newest first, of equal creation times the one added last first: oldest
  // first turns that round too, so jobs added in one second keep their order of adding.
  std::sort(out.begin(), out.end(), [&jobs, newest = view.newest_first](std::size_t a, std::size_t b) {
    if (jobs[a].created_at != jobs[b].created_at) {
      return newest ? jobs[a].created_at > jobs[b].created_at : jobs[a].created_at < jobs[b].created_at;
    }
    // Positions are distinct, so no two rows compare equal and std::sort gives the same order
    // every time.
    return newest ? a < b : a > b;
  });
  return out;
}

std::vector<Job> visible_jobs(std::span<const Job> jobs, const QueueView& view) {
  std::vector<Job> out;
  for (std::size_t i : visible_rows(jobs, view)) out.push_back(jobs[i]);
  return out;
}

std::string job_stats_text(const Job& job) {
  // A stream's total counts as an estimate until the job completes and is marked "~". With no
  // total at all, a plain dash is shown.
  const bool estimate =
      job.kind == wendrill_core::JobKind::Hls && job.status != JobStatus::Completed && job.total_bytes.has_value();
  const std::string total = job.total_bytes ? format_size(*job.total_bytes) : "\u2014";
  const std::string sizes = format_size(shown_done_bytes(job)) + " / " + (estimate ? "~" : "") + total;
  return sizes + "  " + format_rate(job.speed_bps) + "  ETA " + format_duration(shown_eta(job));
}

float job_progress(const Job& job) {
  // A stream is measured in segments, so 2 of 8 done gives 0.25 whatever their sizes.
  if (job.kind == wendrill_core::JobKind::Hls) {
    if (job.segments_total == 0) return 0;
    return static_cast<float>(static_cast<double>(job.segments_done) / job.segments_total);
  }
  if (!job.total_bytes || *job.total_bytes == 0) return 0;
  // Divided as doubles and narrowed afterwards, because a float cannot hold large byte counts
  // exactly.
  return static_cast<float>(static_cast<double>(job.downloaded_bytes) / static_cast<double>(*job.total_bytes));
}

std::string elapsed_text(std::int64_t seconds) {
  const std::int64_t s = std::max<std::int64_t>(0, seconds);
  char buf[48];
  // 65 seconds give "1:05" and 3725 give "1:02:05".
  if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  }
  return buf;
}

std::string times_line(const Job& job, std::int64_t now) {
  std::string line = "Added " + local_time_text(job.created_at, "%a, %b %d, %Y \u00b7 %H:%M");
  const auto sep = "  \u00b7  ";
  const auto add_run = [&](std::int64_t start, std::int64_t end) {
    line += sep + ("Elapsed " + elapsed_text(end - start));
    // The average needs a run of at least one second: an end equal to the start would divide by
    // zero, and an earlier one would turn into a huge unsigned number. 1,000,000 bytes in 10
    // seconds average 100,000 bytes per second.
    if (start < end) {
      const auto secs = static_cast<std::uint64_t>(end - start);
      line += sep + ("Average " + format_rate(job.downloaded_bytes / secs));
    }
  };
  if (job.status == JobStatus::Paused) {
    line += sep + std::string("Paused");
  } else if (is_active(job.status) && job.started_at) {
    add_run(*job.started_at, now);
  } else if (job.status == JobStatus::Completed && job.started_at) {
    add_run(*job.started_at, job.completed_at.value_or(now));
  }
  return line;
}

// No status may offer both Resume and Pause, since job_actions gives the two buttons the same id.
bool offers_resume(JobStatus s) { return s == JobStatus::Queued || s == JobStatus::Paused || s == JobStatus::Failed; }
bool offers_pause(JobStatus s) { return s == JobStatus::Connecting || s == JobStatus::Downloading; }
bool offers_stop(JobStatus s) { return s != JobStatus::Completed; }

bool all_selected(const std::set<JobId>& selected, std::span<const JobId> visible) {
  // The ids shown are distinct: fewer selected than shown leaves one out, found without a look.
  if (selected.empty() || selected.size() < visible.size()) return false;
  // The selection may also hold ids that are not shown: 5 selected with 3 visible is true if those
  // 3 are among them. An empty `visible` with a selection would give true as well;
  // selection_toolbar returns before asking.
  return std::all_of(visible.begin(), visible.end(), [&](const JobId& id) { return selected.contains(id); });
}

std::string plural_count(std::size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

}  // namespace wendrill::ui
