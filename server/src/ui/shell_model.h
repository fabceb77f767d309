#pragma once
// The shell's bookkeeping that does not draw: stat cards, the throughput ring
// and chart, new-download detection, selection tidying, status text lifetime
// and the power-menu labels.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_records/power_action.h"
#include "ui/job_list.h"
#include "widgets/job_view.h"

namespace wendrill::ui {

// The figures counted job by job (the window reads the ones its JobList keeps).
ShellStats compute_stats(std::span<const Job> jobs);

// Positions of the jobs the Monitor page lists, in list order: those that run.
std::vector<std::size_t> live_transfers(std::span<const Job> jobs);

// First-in first-out samples in bytes per second, oldest first, at most 80;
// starts as 80 zeros.
class ThroughputHistory {
 public:
  static constexpr std::size_t kCapacity = 80;
  ThroughputHistory() : samples_(kCapacity, 0) {}
  void push(std::uint64_t sample);
  const std::deque<std::uint64_t>& samples() const { return samples_; }
  std::uint64_t newest() const { return samples_.empty() ? 0 : samples_.back(); }

 private:
  std::deque<std::uint64_t> samples_;
};

struct ChartPoint {
  float x = 0;
  float y = 0;
};
// Points of the chart line in a rectangle (left, top, width, height): scaled
// to the largest sample (1 when all are 0), `margin` kept above and below,
// the newest sample on the right edge.
std::vector<ChartPoint> chart_points(const std::deque<std::uint64_t>& samples, float left, float top, float width,
                                     float height, float margin);

// Looks at each job once: ids not yet in `known` are added, and the file names
// of those created at or after `started_unix` that are still queued,
// connecting or downloading are returned in list order.
std::vector<std::string> detect_new_downloads(std::span<const Job> jobs, std::set<JobId>& known,
                                              std::int64_t started_unix);

// Drops selected ids that no longer belong to a job of the list.
void prune_selection(std::set<JobId>& selected, std::span<const Job> jobs);

// The window's one transient status text.
struct StatusMessage {
  std::string text;
  std::chrono::steady_clock::time_point set_at;
};
inline constexpr std::chrono::seconds kStatusLifetime{3};
// Cleared in the first frame more than 3 s after it was set.
bool status_expired(const StatusMessage& status, std::chrono::steady_clock::time_point now);

// The banner shown while the store cannot be written, with the store's error.
std::string store_problem_text(std::string_view error);
// The banners shown for the session for what the store met: a database set aside at start or
// while the program ran, one that could not be opened, settings or job rows that could not be
// read. `error` is the store's own words.
std::string store_set_aside_text(std::string_view set_aside, std::string_view error);
std::string store_set_aside_while_running_text(std::string_view what_happened, std::string_view set_aside);
std::string store_not_opened_text(std::string_view path, std::string_view error);
std::string settings_unreadable_text(std::string_view error);
std::string job_rows_skipped_text(std::size_t rows, std::string_view first_error);
std::string jobs_unreadable_text(std::string_view error);

// Where the local API listens, as it was bound ("127.0.0.1:4173"; a port of 0 becomes the
// one given); none when the program runs without it (WENDRILL_BIND invalid or empty, the
// bind failed).
struct ApiEndpoint {
  std::string address;
  bool loopback = true;  // reachable from this machine only
};
// The side panel's note: what closing does, and where extensions reach the API.
std::string footer_note(bool tray, const std::optional<ApiEndpoint>& api);
// The Extensions page's endpoint line.
std::string endpoint_line(const std::optional<ApiEndpoint>& api);

// Labels of the power actions 0..4 ("Do nothing", "Close Wendrill", ...).
inline constexpr std::uint8_t kPowerActionCount = 5;
std::string_view power_action_label(PowerAction action);

}  // namespace wendrill::ui
