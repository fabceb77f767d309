#pragma once
// What the Queue page shows, apart from drawing: which jobs a tab and a search
// let through and in which order, and the texts of a job's row.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/dialog_records.h"
#include "widgets/job_view.h"

namespace wendrill::ui {

// Whether the status tab lets a job of this status through.
bool tab_shows(std::uint8_t filter, JobStatus status);

// The search text as the filter compares it: trimmed, then lower-cased.
std::string search_query(std::string_view search);

// The tab test, then the query (already trimmed and lower-cased) inside the
// lower-cased file name, link or save path; an empty query lets every job through.
bool job_filter(const Job& job, std::uint8_t filter, std::string_view query);

// Positions in `jobs` of the matching jobs, sorted by creation time (stable both ways).
std::vector<std::size_t> visible_rows(std::span<const Job> jobs, const QueueView& view);
// Copies of the same jobs in the same order.
std::vector<Job> visible_jobs(std::span<const Job> jobs, const QueueView& view);

// "{done} / {total}  {rate}  ETA {left}".
std::string job_stats_text(const Job& job);

// Share done, 0..1: segments for a stream, bytes for a file (0 when unknown).
float job_progress(const Job& job);

// "m:ss" below an hour, "h:mm:ss" from then on; negative counts as 0.
std::string elapsed_text(std::int64_t seconds);

// "Added {date}" and, depending on the status, the elapsed time and average
// rate or "Paused", joined by "  ·  ". `now` is the system time in Unix seconds.
std::string times_line(const Job& job, std::int64_t now);

bool offers_resume(JobStatus status);
bool offers_pause(JobStatus status);
// Every status but completed: stopping a finished file would mark it cancelled.
bool offers_stop(JobStatus status);

// Every visible id is selected (and the selection is not empty).
bool all_selected(const std::set<JobId>& selected, std::span<const JobId> visible);

// "{n} {word}" with "s" unless n is 1, e.g. plural_count(3, "download") = "3 downloads".
std::string plural_count(std::size_t n, std::string_view word);

}  // namespace wendrill::ui
