#pragma once
// When the download window changes its level and closes itself. Pure: the
// caller passes the clock's reading, so tests run them on a fake clock.
#include <chrono>
#include <optional>

#include "dialog/job_poll.h"

namespace wendrill {

using WindowClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kOnTopFor{3000};
inline constexpr std::chrono::milliseconds kCloseAfterDone{1200};
inline constexpr std::chrono::milliseconds kCloseAfterGone{2500};

// True once more than 3 s have passed since the window opened.
bool on_top_period_over(WindowClock::time_point opened_at, WindowClock::time_point now);

// The close time after a frame that saw `polled`: set once, never moved or
// cleared. 1.2 s after the first frame that sees the job completed with
// "Close this window when done" ticked; 2.5 s after the first one that sees
// it removed or the main process gone.
std::optional<WindowClock::time_point> next_close_at(std::optional<WindowClock::time_point> close_at,
                                                     const PolledJob& polled, bool close_when_done,
                                                     WindowClock::time_point now);

bool close_due(std::optional<WindowClock::time_point> close_at, WindowClock::time_point now);

}  // namespace wendrill
