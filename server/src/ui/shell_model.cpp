/*
 * Works out what the window shows from jobs, samples and status values, without drawing. Job lists
 * are only read; detect_new_downloads and prune_selection change the id sets their caller owns,
 * and ThroughputHistory holds the samples that chart_points turns into a line. The remaining
 * functions pick labels or build sentences from their arguments alone.
 */
#include "ui/shell_model.h"

#include <algorithm>

namespace wendrill::ui {

ShellStats compute_stats(std::span<const Job> jobs) {
  ShellStats s;
  for (const Job& j : jobs) tally_job(s, j);
  return s;
}

std::vector<std::size_t> live_transfers(std::span<const Job> jobs) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // The result holds positions in this span, not ids, so it is stale once the list is reordered
    // or replaced.
    if (is_running(jobs[i].status)) out.push_back(i);
  }
  return out;
}

void ThroughputHistory::push(std::uint64_t sample) {
  // Appending before trimming keeps the new sample; with the ring at its starting 80, each push
  // drops the oldest one.
  samples_.push_back(sample);
  while (samples_.size() > kCapacity) samples_.pop_front();
}

std::vector<ChartPoint> chart_points(const std::deque<std::uint64_t>& samples, float left, float top, float width,
                                     float height, float margin) {
  std::vector<ChartPoint> points;
  if (samples.empty()) return points;
  std::uint64_t m = *std::max_element(samples.begin(), samples.end());
  // Avoids dividing zero by zero when all samples are 0; the line then lies flat at the bottom
  // margin.
  if (m == 0) m = 1;
  const float bottom = top + height;
  // 80 samples span 79 steps; the floor of 1 avoids a division by zero for a single sample.
  const float steps = static_cast<float>(std::max<std::size_t>(samples.size() - 1, 1));
  points.reserve(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float share = static_cast<float>(static_cast<double>(samples[i]) / static_cast<double>(m));
    // Screen y grows downwards, so a larger share is subtracted from the bottom. With top 0,
    // height 100 and margin 10, half the peak gives 100 - 10 - 0.5 * 80 = 50.
    points.push_back({left + static_cast<float>(i) / steps * width, bottom - margin - share * (height - 2 * margin)});
  }
  return points;
}

std::vector<std::string> detect_new_downloads(std::span<const Job> jobs, std::set<JobId>& known,
                                              std::int64_t started_unix) {
  std::vector<std::string> names;
  for (const Job& j : jobs) {
    // The id is recorded before the tests below, so a job already finished when first seen is not
    // reported if it becomes active later.
    if (!known.insert(j.id).second) continue;
    if (j.created_at >= started_unix && is_active(j.status)) names.push_back(j.filename);
  }
  return names;
}

void prune_selection(std::set<JobId>& selected, std::span<const Job> jobs) {
  std::set<JobId> present;
  for (const Job& j : jobs) present.insert(j.id);
  // An empty job list clears the whole selection.
  std::erase_if(selected, [&](const JobId& id) { return !present.contains(id); });
}

bool status_expired(const StatusMessage& status, std::chrono::steady_clock::time_point now) {
  // Strictly greater: at exactly 3 s the text still shows.
  return now - status.set_at > kStatusLifetime;
}

std::string footer_note(bool tray, const std::optional<ApiEndpoint>& api) {
  const std::string closing = tray ? "Close to tray." : "No tray: closing quits.";
  if (!api) return closing + " No local API: extensions cannot reach Wendrill";
  return closing + " Extensions talk to " + api->address;
}

std::string endpoint_line(const std::optional<ApiEndpoint>& api) {
  if (!api) return "Engine endpoint: none (the local API is not running)";
  return "Engine endpoint: http://" + api->address + "/api  " +
         (api->loopback ? "(localhost only)" : "(reachable from the network)");
}

std::string_view power_action_label(PowerAction action) {
  switch (action) {
    case PowerAction::None: return "Do nothing";
    case PowerAction::Quit: return "Close Wendrill";
    case PowerAction::Sleep: return "Sleep the PC";
    case PowerAction::Hibernate: return "Hibernate the PC";
    case PowerAction::Shutdown: return "Shut down the PC";
  }
  // Reached only by a value outside the enum, as a cast from a number can give. Leaving out a
  // default case lets the compiler warn when a new action has no label.
  return "Do nothing";
}

std::string store_set_aside_text(std::string_view set_aside, std::string_view error) {
  // The views are copied into std::string because + cannot join a literal and a string_view.
  return "The database could not be read (" + std::string(error) + "). It was set aside unchanged as " +
         std::string(set_aside) +
         " (nothing was deleted), and Wendrill started with a new, empty one: the downloads and settings in that "
         "file are not listed.";
}

std::string store_set_aside_while_running_text(std::string_view what_happened, std::string_view set_aside) {
  return "While Wendrill ran, the database file " + std::string(what_happened) + ". It was set aside as " +
         std::string(set_aside) + ", and a new database was written with every download and the settings.";
}

std::string store_not_opened_text(std::string_view path, std::string_view error) {
  return "The database " + std::string(path) + " could not be opened (" + std::string(error) +
         "). Wendrill runs without it: the downloads and settings it holds are not listed, and nothing is saved "
         "until Wendrill is started again with a database it can open.";
}

std::string settings_unreadable_text(std::string_view error) {
  return "The saved settings could not be read (" + std::string(error) +
         "). Wendrill uses the default settings; the saved ones stay in the database until you save the settings.";
}

std::string job_rows_skipped_text(std::size_t rows, std::string_view first_error) {
  // Only the wording differs for one row; 0 would read "0 saved downloads", so the text makes
  // sense only once a row was skipped.
  if (rows == 1) {
    return "A saved download could not be read (" + std::string(first_error) +
           ") and is not listed; its row stays in the database.";
  }
  return std::to_string(rows) + " saved downloads could not be read (the first: " + std::string(first_error) +
         ") and are not listed; their rows stay in the database.";
}

std::string jobs_unreadable_text(std::string_view error) {
  return "The saved downloads could not be read (" + std::string(error) +
         ") and are not listed; they stay in the database.";
}

std::string store_problem_text(std::string_view error) {
  return "The database cannot be written (" + std::string(error) +
         "). Changes are not saved and new downloads are refused until it can be written again.";
}

}  // namespace wendrill::ui
