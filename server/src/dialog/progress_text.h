#pragma once
// What the progress view shows of a job, apart from drawing: percentage,
// transfer text, elapsed time, connections, link shares and which buttons
// the job's status offers. Pure functions.
#include <cstdint>
#include <string>

#include "records/download_job.h"

namespace wendrill {

// Per cent done: segments for a stream, bytes of a known total for a file;
// 0 when there is nothing to divide by. Not clamped.
double job_percentage(const wendrill_core::DownloadJob& job);
// "42%" while the total is known, else "--" (a stream without a total too).
std::string percent_text(const wendrill_core::DownloadJob& job);
// "{done} / {total}": the total, "~total" for a running stream's estimate,
// "checking size..." while an active job has none, "—" once it stopped.
std::string transfer_text(const wendrill_core::DownloadJob& job);
// Running time since `started_at` up to now (`now_unix`), or up to the
// completion; "4:07", "1:02:09"; "—" without a start or while stopped.
std::string elapsed_text(const wendrill_core::DownloadJob& job, std::int64_t now_unix);
// The links' connections summed, else the job's chunk count.
std::uint64_t connection_count(const wendrill_core::DownloadJob& job);

struct LinkTotals {
  std::uint64_t speed_bps = 0;
  std::uint64_t bytes = 0;
};
LinkTotals link_totals(const wendrill_core::DownloadJob& job);
// A link's part of the whole, 0..1: by speed while anything moves, else by bytes.
float link_share(const wendrill_core::LinkStat& link, const LinkTotals& totals);

enum class LinkState : std::uint8_t { Active, Idle, Failed };
LinkState link_state(const wendrill_core::LinkStat& link);
// "{name} stopped: {error}" for a link that failed and no longer works; empty otherwise.
std::string link_stopped_text(const wendrill_core::LinkStat& link);

// The first of the action buttons and whether "Stop" follows it.
enum class FirstAction : std::uint8_t { None, Resume, Pause, OpenFile };
struct JobActions {
  FirstAction first = FirstAction::None;
  bool stop = true;
  bool operator==(const JobActions&) const = default;
};
JobActions job_actions(wendrill_core::JobStatus status);

// The folder "Open folder" opens: the one holding the file, else the path itself.
std::string containing_folder(const std::string& save_path);

}  // namespace wendrill
