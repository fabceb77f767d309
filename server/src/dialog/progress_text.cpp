/*
 * Turns a job record into the words, shares and button choices that the view draws. Streams are
 * measured by segments and files by bytes, but both report sizes through total_bytes, which may be
 * missing. Link shares take two steps: link_totals sums the links once, then link_share divides
 * each link by those sums.
 */
#include "dialog/progress_text.h"

#include <cstdio>
#include <filesystem>

#include "widgets/badges.h"
#include "widgets/format.h"

namespace wendrill {
namespace {

using wendrill_core::JobKind;
using wendrill_core::JobStatus;

constexpr const char* kDash = "\u2014";

}  // namespace

double job_percentage(const wendrill_core::DownloadJob& job) {
  if (job.kind == JobKind::Hls) {
    // Segments count equally whatever their size: 3 of 4 done gives 75.
    if (job.segments_total == 0) return 0;
    return static_cast<double>(job.segments_done) / job.segments_total * 100.0;
  }
  if (!job.total_bytes || *job.total_bytes == 0) return 0;
  return static_cast<double>(job.downloaded_bytes) / static_cast<double>(*job.total_bytes) * 100.0;
}

std::string percent_text(const wendrill_core::DownloadJob& job) {
  // A known byte total decides whether a figure appears at all, even for a stream, whose
  // percentage comes from its segments. Rounding is to whole numbers, so 99.6 already reads
  // "100%".
  if (!job.total_bytes) return "--";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f%%", job_percentage(job));
  return buf;
}

std::string transfer_text(const wendrill_core::DownloadJob& job) {
  std::string total;
  if (job.total_bytes) {
    const bool estimate = job.kind == JobKind::Hls && job.status != JobStatus::Completed;
    total = (estimate ? "~" : "") + format_size(*job.total_bytes);
  } else {
    total = wendrill_core::is_active(job.status) ? "checking size..." : kDash;
  }
  return format_size(ui::shown_done_bytes(job)) + " / " + total;
}

std::string elapsed_text(const wendrill_core::DownloadJob& job, std::int64_t now_unix) {
  if (!job.started_at) return kDash;
  std::int64_t end = 0;
  if (wendrill_core::is_active(job.status)) {
    end = now_unix;
  } else if (job.status == JobStatus::Completed) {
    // A completed job without a completion time falls back to now, so its elapsed time goes on
    // growing.
    end = job.completed_at.value_or(now_unix);
  } else {
    return kDash;
  }
  std::int64_t secs = 0;
  // The subtraction can overflow only when the two times have opposite signs. A negative end means
  // the true result is far below zero, so 0 is used; otherwise it is too large and is held at
  // INT64_MAX.
  if (__builtin_sub_overflow(end, *job.started_at, &secs)) secs = end < 0 ? 0 : INT64_MAX;
  // A start later than the end, as after a clock change, shows "0:00".
  if (secs < 0) secs = 0;
  const auto s = static_cast<unsigned long long>(secs);
  char buf[64];
  if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", s / 60, s % 60);
  } else {
    // For 3729 seconds: 3729 / 3600 is 1, the remaining 129 give 2 minutes and 9 seconds, hence
    // "1:02:09".
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", s / 3600, s % 3600 / 60, s % 60);
  }
  return buf;
}

std::uint64_t connection_count(const wendrill_core::DownloadJob& job) { return ui::shown_connections(job); }

LinkTotals link_totals(const wendrill_core::DownloadJob& job) {
  LinkTotals t;
  for (const auto& l : job.links) {
    t.speed_bps += l.speed_bps;
    t.bytes += l.bytes;
  }
  return t;
}

float link_share(const wendrill_core::LinkStat& link, const LinkTotals& totals) {
  double share = 0;
  // With speeds of 300 and 100 the shares are 0.75 and 0.25. While any link moves, an idle one
  // gets 0 however many bytes it has brought in.
  if (totals.speed_bps > 0) {
    share = static_cast<double>(link.speed_bps) / static_cast<double>(totals.speed_bps);
  } else if (totals.bytes > 0) {
    share = static_cast<double>(link.bytes) / static_cast<double>(totals.bytes);
  }
  return static_cast<float>(std::min(share, 1.0));
}

LinkState link_state(const wendrill_core::LinkStat& link) {
  // Activity is tested first, so a working link that still carries an error counts as Active.
  if (link.active) return LinkState::Active;
  return link.error ? LinkState::Failed : LinkState::Idle;
}

std::string link_stopped_text(const wendrill_core::LinkStat& link) {
  if (link.active || !link.error) return "";
  return link.name + " stopped: " + *link.error;
}

JobActions job_actions(wendrill_core::JobStatus status) {
  switch (status) {
    case JobStatus::Queued:
    case JobStatus::Paused:
    case JobStatus::Failed: return {FirstAction::Resume, true};
    case JobStatus::Connecting:
    case JobStatus::Downloading: return {FirstAction::Pause, true};
    case JobStatus::Completed: return {FirstAction::OpenFile, false};
    case JobStatus::Cancelled: return {FirstAction::None, false};  // stopped already
  }
  // Reached only by a value outside the listed statuses; the defaults then offer no first button
  // but keep Stop.
  return {};
}

std::string containing_folder(const std::string& save_path) {
  // "/a/b.bin" gives "/a"; a bare "b.bin" has no parent and comes back unchanged.
  const std::filesystem::path parent = std::filesystem::path(save_path).parent_path();
  return parent.empty() ? save_path : parent.string();
}

}  // namespace wendrill
