#pragma once
// What the status pill, the finishing badges, the bars and the time left show, apart from drawing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "widgets/job_view.h"
#include "widgets/theme.h"

namespace wendrill::ui {

struct Badge {
  std::string text;
  Rgba text_colour;
  Rgba fill;
};

// The upper-case status word with its colours.
Badge status_pill(JobStatus status);

// The checksum badge for `checksum_state` ("verified", "mismatch", "computed",
// compared exactly); none for other words or when absent.
std::optional<Badge> checksum_badge(const std::optional<std::string>& checksum_state,
                                    const std::optional<std::string>& checksum);
// The Defender badge for `scan_state` ("clean", "threat", "scanning", "unavailable").
std::optional<Badge> scan_badge(const std::optional<std::string>& scan_state);

// The first `count` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

// Share of a chunk written, 0..1; the open-ended chunk of a job of unknown size
// (end 2^64 - 2) counts as one byte long.
float chunk_fill(const Chunk& chunk);

// The time left while the job runs, and 0 once it has completed. A paused job (by the
// user, by an expired link, or restored paused at start-up), a failed and a cancelled one
// keep their last estimate in the record, which no longer holds: none is shown.
std::optional<std::uint64_t> shown_eta(const Job& job);

// The bytes shown as done: a finished stream's record counts the segments it
// fetched, which differ from the joined file; once finished that file is done whole.
std::uint64_t shown_done_bytes(const Job& job);

// The connections of a running job: a file's ranges (or its links' connections);
// for a stream, its segment transfers under way. None while it does not run.
std::uint64_t shown_connections(const Job& job);

// Colour at the right end of a progress bar filled to the fraction (clamped).
Rgba progress_end_colour(float fraction);

}  // namespace wendrill::ui
