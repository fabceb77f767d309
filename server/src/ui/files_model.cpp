/*
 * Filters the job list down to completed jobs and words their clean-up line, all without touching
 * the window.
 */
#include "ui/files_model.h"

#include "ui/local_time.h"

namespace wendrill::ui {

std::vector<std::size_t> completed_rows(std::span<const Job> jobs) {
  // Holds positions, not jobs: for Completed, Paused, Completed it is 0 and 2. They go stale once
  // the list is reordered.
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].status == JobStatus::Completed) out.push_back(i);
  }
  return out;
}

std::vector<Job> completed_jobs(std::span<const Job> jobs) {
  std::vector<Job> out;
  for (std::size_t i : completed_rows(jobs)) out.push_back(jobs[i]);
  return out;
}

std::vector<JobId> job_ids(std::span<const Job> jobs) {
  std::vector<JobId> out;
  out.reserve(jobs.size());
  for (const Job& j : jobs) out.push_back(j.id);
  return out;
}

std::string cleanup_text(const Job& job) {
  // Must come before the dereference below, which needs a time to be set.
  if (!job.delete_after) return "Kept until you remove it";
  return "Auto-delete at " + local_time_text(*job.delete_after, "%Y-%m-%d %H:%M");
}

}  // namespace wendrill::ui
