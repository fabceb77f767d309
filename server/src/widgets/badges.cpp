/*
 * Turns job records into what the widgets show: badges with their colours, bar fractions and
 * figures. The functions keep no state and work from their arguments alone, so they can be called
 * in any order. Absent or unknown checksum and scan states give no badge, while an unknown job
 * status still gets a pill.
 */
#include "widgets/badges.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wendrill::ui {

Badge status_pill(JobStatus status) {
  using namespace palette;
  std::string word(wendrill_core::job_status_word(status));
  // The shift holds for a to z only: 'q' is 113 - 97 + 65 = 81, 'Q'. A space or hyphen in the word
  // would come out as another character.
  std::transform(word.begin(), word.end(), word.begin(), [](char c) { return static_cast<char>(c - 'a' + 'A'); });
  switch (status) {
    case JobStatus::Queued:
    case JobStatus::Paused: return {word, kWaiting, kWaitingFill};
    case JobStatus::Connecting:
    case JobStatus::Downloading: return {word, kAccent, kAccentDark};
    case JobStatus::Completed: return {word, kSuccess, kSuccessFill};
    case JobStatus::Failed:
    case JobStatus::Cancelled: return {word, kDanger, kDangerFill};
  }
  // A status that no case names gets the waiting colours.
  return {word, kWaiting, kWaitingFill};
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < count) {
    ++i;
    // Skip continuation bytes of the same code point.
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    // Counted after its continuation bytes are passed, so the cut never splits a character: one
    // character of "é1" is two bytes.
    ++chars;
  }
  return std::string(text.substr(0, i));
}

std::optional<Badge> checksum_badge(const std::optional<std::string>& state,
                                    const std::optional<std::string>& checksum) {
  using namespace palette;
  if (!state) return std::nullopt;
  if (*state == "verified") return Badge{"CHECKSUM VERIFIED", kSuccess, kSuccessFill};
  if (*state == "mismatch") return Badge{"CHECKSUM DOES NOT MATCH", kDanger, kDangerFill};
  if (*state == "computed") {
    // The ellipsis is added whatever the length; without a checksum it stands alone.
    return Badge{(checksum ? first_chars(*checksum, 23) : std::string()) + "\u2026", kMuted, kControl};
  }
  return std::nullopt;
}

std::optional<Badge> scan_badge(const std::optional<std::string>& state) {
  using namespace palette;
  if (!state) return std::nullopt;
  if (*state == "clean") return Badge{"DEFENDER: CLEAN", kSuccess, kSuccessFill};
  if (*state == "threat") return Badge{"DEFENDER: THREAT FOUND", kDanger, kDangerFill};
  if (*state == "scanning") return Badge{"SCANNING", kAccent, kAccentDark};
  if (*state == "unavailable") return Badge{"DEFENDER SCAN UNAVAILABLE", kMuted, kControl};
  return std::nullopt;
}

float chunk_fill(const Chunk& c) {
  constexpr std::uint64_t kOpenEnd = std::numeric_limits<std::uint64_t>::max() - 1;
  // Kept for the open-ended chunk and for one whose end lies before its start, where the
  // subtraction would wrap.
  std::uint64_t length = 1;
  if (c.end != kOpenEnd && c.end >= c.start) {
    length = c.end - c.start;
    // Both ends belong to the chunk: 0 to 99 is 100 bytes, so 50 written gives 0.5. The full
    // 64-bit range stays at the maximum, as adding one would wrap to 0.
    length = length == std::numeric_limits<std::uint64_t>::max() ? length : length + 1;
  }
  return std::min(1.0f, static_cast<float>(c.written) / static_cast<float>(std::max<std::uint64_t>(length, 1)));
}

Rgba progress_end_colour(float fraction) {
  // Written as a negated comparison because each comparison with NaN is false.
  if (!(fraction >= 0.0f)) fraction = 0.0f;  // NaN too
  fraction = std::min(fraction, 1.0f);
  // Green falls from 216 when empty to 106 when full; half full gives 161.
  const long green = std::clamp(std::lround(216.0 - 110.0 * fraction), 0L, 255L);
  return Rgba{255, static_cast<std::uint8_t>(green), 0};
}

std::optional<std::uint64_t> shown_eta(const Job& job) {
  // Tested before is_active, so a completed job gives 0 and not an absent value.
  if (job.status == JobStatus::Completed) return 0;  // nothing is left
  if (!is_active(job.status)) return std::nullopt;
  return job.eta_secs;
}

std::uint64_t shown_done_bytes(const Job& job) {
  if (job.kind == wendrill_core::JobKind::Hls && job.status == JobStatus::Completed && job.total_bytes) {
    return *job.total_bytes;
  }
  return job.downloaded_bytes;
}

std::uint64_t shown_connections(const Job& job) {
  // A job that does not run holds no connection, whatever its last links said.
  if (!is_running(job.status)) return 0;
  if (job.kind == wendrill_core::JobKind::Hls) {
    std::uint64_t running = 0;
    // Counts segments begun but not whole: for 0 to 99, 40 bytes written counts, 0 or 100 does
    // not.
    for (const Chunk& c : job.chunks) running += c.written > 0 && c.written < c.end - c.start + 1;
    return running;
  }
  // Without link records the chunk count stands for the connections.
  if (job.links.empty()) return job.chunk_count;
  std::uint64_t n = 0;
  for (const auto& l : job.links) n += l.connections;
  return n;
}

}  // namespace wendrill::ui
