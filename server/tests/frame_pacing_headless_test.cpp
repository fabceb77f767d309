// Which parts of a frame reach the screen and when: the frame gate's damaged
// parts over the main window's draw lists, and the pacer's decisions over the
// times it is told (no clock is read, no frame count is waited on).
#include <GLFW/glfw3.h>  // key codes, as the GLFW backend fills ImGuiIO
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "support/headless_ui.h"
#include "support/main_window_headless.h"
#include "support/recording_hooks.h"
#include "ui/main_window.h"
#include "window/frame_gate.h"
#include "window/frame_pacer.h"
#include "window/plain_fills.h"

namespace {

using namespace wendrill::ui;
using namespace std::chrono_literals;
using wendrill_test::HeadlessUi;
using Clock = FramePacer::Clock;

Job job(int n, JobStatus status, std::uint64_t done) { return wendrill_test::numbered_job(n, status, done); }

bool overlaps(const PixelRect& r, const ImRect& b) {
  return r.x0 < b.Max.x && b.Min.x < r.x1 && r.y0 < b.Max.y && b.Min.y < r.y1;
}
bool covered(const std::vector<PixelRect>& parts, const ImRect& b) {
  for (const PixelRect& r : parts) {
    if (r.x0 <= b.Min.x && b.Max.x <= r.x1 && r.y0 <= b.Min.y && b.Max.y <= r.y1) return true;
  }
  return false;
}
long long area(const std::vector<PixelRect>& parts) {
  long long a = 0;
  for (const PixelRect& r : parts) a += r.area();
  return a;
}

// Without input, changes every 50 ms go out at most five times in any second,
// each held one when 200 ms have passed since the last; input shows at once; a
// frame that went back to the screen's picture holds nothing.
TEST(FramePacer, ChangesWithoutInputGoOutAtMostFiveTimesASecond) {
  FramePacer pacer;
  const Clock::time_point t0{};
  std::vector<Clock::time_point> drawn;
  for (auto t = t0; t < t0 + 3s; t += 50ms) {
    if (pacer.may_draw(t)) {
      pacer.drawn(t);
      drawn.push_back(t);
    } else {
      ASSERT_TRUE(pacer.due());
      EXPECT_EQ(*pacer.due(), drawn.back() + FramePacer::kChangeEvery);
    }
  }
  ASSERT_EQ(drawn.size(), 15u);  // 3 s at 5 a second
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    std::size_t in_a_second = 0;
    for (std::size_t j = i; j < drawn.size() && drawn[j] < drawn[i] + 1s; ++j) ++in_a_second;
    EXPECT_LE(in_a_second, 5u) << i;
  }
  ASSERT_TRUE(pacer.due());  // the last change is held, and goes out when due
  EXPECT_TRUE(pacer.may_draw(*pacer.due()));

  const Clock::time_point t1 = t0 + 10s;
  pacer.drawn(t1);
  EXPECT_FALSE(pacer.may_draw(t1 + 10ms));
  EXPECT_TRUE(pacer.due());
  pacer.unchanged();
  EXPECT_FALSE(pacer.due());
  pacer.input(t1 + 20ms);
  for (auto t = t1 + 20ms; t < t1 + 20ms + FramePacer::kInteractive; t += 10ms) {
    EXPECT_TRUE(pacer.may_draw(t));
    pacer.drawn(t);
  }
  EXPECT_FALSE(pacer.may_draw(t1 + 20ms + FramePacer::kInteractive + 10ms));
}

// A spinner changes every frame: the window loop lays out again after the
// pacer's animation wait. While the user works the window it turns about 30
// times a second; then it is held to five frames a second like any change,
// and no frame is laid out only to be held back.
TEST(FramePacer, ASpinnerTurnsSmoothlyUnderInputAndFiveTimesASecondWithout) {
  FramePacer pacer;
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  pacer.input(t0);
  int laid_out = 0, drawn = 0, drawn_after_input = 0, laid_out_after_input = 0;
  const auto input_ends = t0 + FramePacer::kInteractive;
  for (auto t = t0; t < t0 + 10s; t += pacer.animation_wait(t)) {
    const bool after = t >= input_ends + FramePacer::kChangeEvery;  // the first frame after input settled
    ++laid_out;
    laid_out_after_input += after;
    if (pacer.may_draw(t)) {
      pacer.drawn(t);
      ++drawn;
      drawn_after_input += after;
    }
  }
  EXPECT_GE(drawn - drawn_after_input, 14) << "about 30 a second for the first half second";
  // 9.3 s at five a second, each laid out once.
  EXPECT_GE(drawn_after_input, 45);
  EXPECT_LE(drawn_after_input, 47);
  EXPECT_EQ(laid_out_after_input, drawn_after_input);
  EXPECT_LE(laid_out - drawn, 1);
}

TEST(FramePacer, TheCaretBlinksForAWhileAfterInputThenStays) {
  FramePacer pacer;
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  EXPECT_FALSE(pacer.caret_blinks(t0));  // nothing typed yet
  pacer.input(t0);
  EXPECT_TRUE(pacer.caret_blinks(t0));
  EXPECT_TRUE(pacer.caret_blinks(t0 + FramePacer::kCaretBlinks - 1ms));
  EXPECT_FALSE(pacer.caret_blinks(t0 + FramePacer::kCaretBlinks));
  pacer.input(t0 + 1min);
  EXPECT_TRUE(pacer.caret_blinks(t0 + 1min + 1s));
}

class FrameParts : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.hooks = engine_.hooks();
    app_.new_download.texts.chunks = "8";
  }
  void TearDown() override { EXPECT_TRUE(wendrill_test::size_probes_ended(app_)); }
  HeadlessUi::Draw frame() {
    return [this] { layout_main_window(app_); };
  }
  // One pass as the window makes it; the parts to draw, then taken as on screen.
  std::vector<PixelRect> pass() {
    refresh_jobs(app_);
    ui_.frame(frame());
    std::vector<PixelRect> parts = gate_.damage(*ImGui::GetDrawData(), 1280, 800);
    gate_.take();
    return parts;
  }
  bool settled() {
    for (int i = 0; i < 30; ++i) {
      if (pass().empty()) return true;
    }
    return false;
  }

  wendrill_test::RecordingHooks engine_;
  MainApp app_;
  HeadlessUi ui_;
  FrameGate gate_;
};

// A download moving on renews its row's figures and the totals above, not the
// side panel, not the other row, and a small share of the window.
TEST_F(FrameParts, AJobMovingOnDamagesOnlyWhereItsFiguresAre) {
  engine_.jobs = {job(1, JobStatus::Downloading, 1 << 20), job(2, JobStatus::Completed, 4 << 20)};
  const std::vector<PixelRect> first = pass();
  ASSERT_EQ(first, (std::vector<PixelRect>{{0, 0, 1280, 800}}));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(pass().empty());

  engine_.jobs[0].downloaded_bytes = 3 << 20;
  engine_.jobs[0].speed_bps = 100 << 10;
  const std::vector<PixelRect> parts = pass();
  ASSERT_FALSE(parts.empty());
  EXPECT_LE(parts.size(), static_cast<std::size_t>(FrameGate::kMaxRects));
  EXPECT_LT(area(parts), 1280 * 800 / 4);
  for (const PixelRect& r : parts) {
    EXPECT_GE(r.x0, static_cast<int>(pt(220)) / FrameGate::kTile * FrameGate::kTile) << "side panel";
    EXPECT_LE(r.x1, 1280);
    EXPECT_LE(r.y1, 800);
  }
  const auto sizes = ui_.find_text("3.0 MB / 4.0 MB");
  ASSERT_TRUE(sizes);
  EXPECT_TRUE(covered(parts, *sizes));
  const auto other = ui_.find_text("file2.bin");
  ASSERT_TRUE(other);
  for (const PixelRect& r : parts) EXPECT_FALSE(overlaps(r, *other));
  EXPECT_TRUE(pass().empty());

  // Forced (the window was exposed) or resized: all of it.
  gate_.force();
  EXPECT_EQ(pass(), (std::vector<PixelRect>{{0, 0, 1280, 800}}));
  refresh_jobs(app_);
  ui_.frame(frame());
  EXPECT_EQ(gate_.damage(*ImGui::GetDrawData(), 1280, 801), (std::vector<PixelRect>{{0, 0, 1280, 801}}));
  EXPECT_TRUE(gate_.whole());
}

// The New download form left open: while the caret blinks only the link
// field's corner is renewed; once the pacer stops the blink, no frame differs.
TEST_F(FrameParts, ABlinkingCaretDamagesItsFieldAndAStoppedOneNothing) {
  ui_.frame(frame());
  ui_.press_key_code(frame(), GLFW_KEY_N, true);
  ASSERT_TRUE(app_.new_download.open);
  ASSERT_TRUE(ui_.frames_until(frame(), [] { return ImGui::GetIO().WantTextInput; }));
  ImGuiIO& io = ImGui::GetIO();

  FramePacer pacer;
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  pacer.input(t0);  // the last key
  io.DeltaTime = 0.1f;
  int blinks = 0, after_stop = 0;
  for (auto t = t0; t < t0 + 12s; t += 100ms) {
    io.ConfigInputTextCursorBlink = pacer.caret_blinks(t);
    ui_.frame(frame());
    const std::vector<PixelRect>& parts = gate_.damage(*ImGui::GetDrawData(), 1280, 800);
    if (parts.empty()) continue;
    gate_.take();
    if (t < t0 + 1s) continue;  // the dialog still settling
    if (t < t0 + FramePacer::kCaretBlinks) {
      ++blinks;
      EXPECT_LE(area(parts), 4 * FrameGate::kTile * FrameGate::kTile);
    } else if (t > t0 + FramePacer::kCaretBlinks + 100ms) {
      ++after_stop;
    }
  }
  EXPECT_GE(blinks, 4);  // 4 s at one on and one off per 1.2 s
  EXPECT_EQ(after_stop, 0);
}

// One triangle as the renderer draws it: the command's clip and texture, its
// indices and whether it is drawn by the plain program.
struct Drawn {
  ImVec4 clip;
  ImTextureID texture;
  unsigned vtx_offset;
  ImDrawIdx idx[3];
  bool plain;
  bool operator==(const Drawn& o) const {
    return clip.x == o.clip.x && clip.y == o.clip.y && clip.z == o.clip.z && clip.w == o.clip.w &&
           texture == o.texture && vtx_offset == o.vtx_offset && idx[0] == o.idx[0] && idx[1] == o.idx[1] &&
           idx[2] == o.idx[2];
  }
};
std::vector<Drawn> triangles(const ImDrawData& data) {
  std::vector<Drawn> out;
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& l = *data.CmdLists[i];
    bool plain = false;
    for (const ImDrawCmd& c : l.CmdBuffer) {
      if (c.UserCallback != nullptr) {
        plain = c.UserCallback != ImDrawCallback_ResetRenderState;
        continue;
      }
      for (unsigned t = 0; t + 2 < c.ElemCount; t += 3) {
        const ImDrawIdx* x = l.IdxBuffer.Data + c.IdxOffset + t;
        out.push_back(Drawn{c.ClipRect, c.TextureId, c.VtxOffset, {x[0], x[1], x[2]}, plain});
      }
    }
  }
  return out;
}

// The main window's panels and cards go to the plain program; every triangle
// is still drawn once, in its place in the order, with its clip and texture,
// and only opaque untextured large ones go plain.
TEST_F(FrameParts, PlainFillsKeepEveryTriangleInItsPlace) {
  engine_.jobs = {job(1, JobStatus::Downloading, 1 << 20), job(2, JobStatus::Completed, 4 << 20)};
  ASSERT_FALSE(pass().empty());
  ASSERT_TRUE(settled());
  ImDrawData& data = *ImGui::GetDrawData();
  const std::vector<Drawn> before = triangles(data);
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  PlainFills fills;
  const int runs = fills.split(data, white.x, white.y);
  EXPECT_GT(runs, 1) << "the side panel and the job card at least";
  const std::vector<Drawn> after = triangles(data);
  ASSERT_EQ(after, before);
  double plain_area = 0;
  // Each plain triangle, looked up in its list, is opaque, samples the white texel and is large.
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& l = *data.CmdLists[i];
    bool plain = false;
    for (const ImDrawCmd& c : l.CmdBuffer) {
      if (c.UserCallback != nullptr) {
        plain = c.UserCallback != ImDrawCallback_ResetRenderState;
        continue;
      }
      for (unsigned t = 0; plain && t + 2 < c.ElemCount; t += 3) {
        const ImDrawVert* v[3];
        for (int k = 0; k < 3; ++k) v[k] = &l.VtxBuffer[c.VtxOffset + l.IdxBuffer[c.IdxOffset + t + k]];
        for (const ImDrawVert* p : v) {
          EXPECT_EQ(p->col >> IM_COL32_A_SHIFT, 0xFFu);
          EXPECT_EQ(p->uv.x, white.x);
          EXPECT_EQ(p->uv.y, white.y);
        }
        const float a = std::fabs((v[1]->pos.x - v[0]->pos.x) * (v[2]->pos.y - v[0]->pos.y) -
                                  (v[2]->pos.x - v[0]->pos.x) * (v[1]->pos.y - v[0]->pos.y)) /
                        2;
        EXPECT_GE(a, PlainFills::kMinArea);
        plain_area += a;
      }
    }
  }
  EXPECT_GT(plain_area, 1280.0 * 800 / 2) << "most of the window is panels and cards";
}

}  // namespace
