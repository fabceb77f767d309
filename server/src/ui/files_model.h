#pragma once
// What the Files page shows, without drawing: the completed jobs and each
// one's clean-up line.
#include <span>
#include <string>
#include <vector>

#include "widgets/job_view.h"

namespace wendrill::ui {

// Positions of the completed jobs, in the order of the list.
std::vector<std::size_t> completed_rows(std::span<const Job> jobs);
// Copies of the completed jobs, in the order of the list.
std::vector<Job> completed_jobs(std::span<const Job> jobs);
// Their ids, in the same order (for the selection toolbar).
std::vector<JobId> job_ids(std::span<const Job> jobs);

// "Auto-delete at {local %Y-%m-%d %H:%M}" when the job has a clean-up time,
// else "Kept until you remove it".
std::string cleanup_text(const Job& job);

}  // namespace wendrill::ui
