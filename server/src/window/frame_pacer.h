#pragma once
// When a frame whose picture changed may reach the screen, and whether the
// text caret blinks. While the user works the window (keys, pointer, wheel),
// every change shows at once and a spinner turns smoothly; otherwise, a running
// download, a clock or a spinner, changes go out at most five times a second,
// which is as often as a job's figures move. The caret blinks for a while after
// the last input and then stays lit, so a form left open costs no frames. Pure
// decisions over the times it is told; owned by the thread that runs the window.
#include <chrono>
#include <optional>

namespace wendrill::ui {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kChangeEvery = std::chrono::milliseconds(200);  // at most 5 changed frames a second
  static constexpr auto kInteractive = std::chrono::milliseconds(500);  // after input, changes show at once
  static constexpr auto kCaretBlinks = std::chrono::seconds(5);         // then the caret stops blinking
  static constexpr auto kTurnEvery = std::chrono::milliseconds(33);     // a spinner's step while interactive

  // A key, character, button, wheel or pointer movement arrived.
  void input(Clock::time_point now) { last_input_ = now; }
  // Whether a frame laid out at `now` that differs from the screen may be
  // drawn now. When not, it is held and due() tells when to lay it out again.
  bool may_draw(Clock::time_point now);
  // A changed frame was drawn at `now`.
  void drawn(Clock::time_point now);
  // The frame laid out last shows what is on screen: nothing is held.
  void unchanged() { held_.reset(); }
  // When a held-back frame may go out; none while nothing is held.
  std::optional<Clock::time_point> due() const { return held_; }
  // How long a window whose picture moves by itself (a spinner) waits at `now`
  // before it lays out its next frame: a spinner's step while interactive, else
  // until a changed frame may go out again, so no frame is laid out only to be held.
  std::chrono::milliseconds animation_wait(Clock::time_point now) const;
  // Whether the caret blinks in a frame laid out at `now`.
  bool caret_blinks(Clock::time_point now) const;

 private:
  std::optional<Clock::time_point> last_input_;
  std::optional<Clock::time_point> last_drawn_;
  std::optional<Clock::time_point> held_;

  bool interactive(Clock::time_point now) const { return last_input_ && now - *last_input_ < kInteractive; }
};

}  // namespace wendrill::ui
