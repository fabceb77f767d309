// The Queue page and the dialogs in the real window under a private Xvfb:
// row cards with the expired-link prompt and errors, keyboard selection, and
// modals that Escape does not close.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stb_image_write.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/xvfb.h"
#include "ui/main_window.h"
#include "ui/theme.h"

// The test scripts user input against the real window from inside its after_render hook, moving
// through its steps as frames are drawn and recording screenshots and dialog state as it goes.
// Input comes from xdotool child processes, polled between frames so that the window keeps
// handling events while they run. Expectations on what was recorded are checked only after
// run_main_window has returned. The display must be set in the environment before the window
// opens, since both the window and xdotool find it there.
extern char** environ;

namespace {

using namespace wendrill::ui;
using Clock = std::chrono::steady_clock;

struct Shot {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;  // bottom row first, as OpenGL reads it
  // Needs the window's GL context current and the frame not yet swapped, because the back buffer's
  // contents are undefined after a swap.
  static Shot read(int w, int h) {
    Shot s{w, h, std::vector<unsigned char>(static_cast<std::size_t>(w) * h * 3)};
    // OpenGL pads rows to 4 bytes by default. With w = 1001 a row of 3003 bytes would take 3004,
    // and the read would run past the end of rgb.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, s.rgb.data());
    return s;
  }
  // Takes y from the top and flips it: with h = 800, y = 0 reads buffer row 799. x and y must lie
  // inside the shot.
  Rgba at(int x, int y) const {
    const unsigned char* q = &rgb[(static_cast<std::size_t>(h - 1 - y) * w + x) * 3];
    return Rgba{q[0], q[1], q[2]};
  }
  int count(Rgba c) const {
    int n = 0;
    for (int y = 0; y < h; ++y) {
      // Exact match on the three colour channels, so blended or antialiased edge pixels do not
      // count. Rebuilding c from r, g and b leaves its other members, if any, at the same defaults
      // as in at().
      for (int x = 0; x < w; ++x) n += at(x, y) == Rgba{c.r, c.g, c.b};
    }
    return n;
  }
};

// Set WENDRILL_SCREENSHOT_DIR to keep the screenshots for a look.
void maybe_save(const Shot& s, const char* name) {
  const char* dir = std::getenv("WENDRILL_SCREENSHOT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  // The flip is a global stb setting, so it is put back after the write.
  stbi_flip_vertically_on_write(1);
  stbi_write_png((std::string(dir) + "/" + name).c_str(), s.w, s.h, 3, s.rgb.data(), s.w * 3);
  stbi_flip_vertically_on_write(0);
}

// Starts xdotool against the test's display without waiting.
pid_t xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // A failed spawn gives -1, which finished() takes as done: the script goes on and the
  // expectations report the missing input.
  if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}
bool finished(pid_t& pid) {
  if (pid <= 0) return true;
  int status = 0;
  // WNOHANG keeps the frame loop from blocking. Once reaped, the pid is reset so that it is not
  // waited for again.
  if (waitpid(pid, &status, WNOHANG) != pid) return false;
  pid = -1;
  return true;
}

Job make_job(int n, std::string name, JobStatus status, std::int64_t created) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  Job j;
  j.id = JobId::parse(id).value();
  j.filename = std::move(name);
  j.url = "https://example.com/" + j.filename;
  j.save_path = "/home/user/Downloads/WendrillDownloads/" + j.filename;
  j.status = status;
  j.created_at = created;
  j.total_bytes = 8 << 20;
  j.downloaded_bytes = 3 << 20;
  // Ends are inclusive: chunk 1 covers bytes 1048576 to 2097151, and the eight together cover
  // total_bytes exactly.
  for (std::uint32_t i = 0; i < 8; ++i) j.chunks.push_back({i, i * (1ull << 20), (i + 1) * (1ull << 20) - 1, 400000});
  return j;
}

class QueueWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
      dlopen(lib, RTLD_NOW | RTLD_NODELETE);
    }
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    // Keeps the window off a developer's Wayland session, where X input sent to the private
    // display would not reach it.
    unsetenv("WAYLAND_DISPLAY");
  }
  wendrill_test::Xvfb xvfb_;
};

TEST_F(QueueWindowTest, RowsKeyboardSelectionAndModals) {
  std::vector<Job> jobs;
  Job running = make_job(1, "bonded.iso", JobStatus::Downloading, 400);
  running.speed_bps = 900 * 1024;
  running.links = {{"eth0", "10.0.0.2", 1 << 20, 512 * 1024, 4, true, std::nullopt},
                   {"wlan0", "10.0.0.3", 1 << 19, 0, 0, false, std::string("timed out")}};
  Job expired = make_job(2, "expired.zip", JobStatus::Paused, 300);
  expired.link_expired = true;
  expired.error = "the download link was refused (HTTP 403)";  // not shown: the prompt stands instead
  Job failed = make_job(3, "failed.bin", JobStatus::Failed, 200);
  failed.error = "http error: connection refused";
  jobs = {running, expired, failed, make_job(4, "done.pdf", JobStatus::Completed, 100)};

  // Each step first records the effect of the input sent by the step before, then sends its own.
  enum class Step { Settle, Rows, SelectAll, Delete, Escape, Backdrop, Check, Done };
  Step step = Step::Settle;
  int frames = 0, in_step = 0;
  pid_t tool = -1;
  std::optional<Shot> rows_shot, modal_shot;
  std::set<JobId> selected_after_ctrl_a;
  std::optional<RemoveSelectedDialog> opened_by_delete;
  bool open_after_escape = false;
  const auto deadline = Clock::now() + std::chrono::seconds(40);

  MainWindowHooks hooks;
  hooks.list_jobs = [&] { return jobs; };
  // If a step never completes, this ends the loop, and the missing screenshots then fail the test
  // instead of hanging it.
  hooks.quit_requested = [&] { return Clock::now() > deadline; };
  hooks.after_render = [&](int w, int h, MainApp& app) {
    ++frames;
    ++in_step;
    const auto next = [&](Step s) {
      step = s;
      in_step = 0;
    };
    // Frames spent waiting here still add to in_step, so the three-frame waits count from when the
    // input was launched, not from when xdotool exited.
    if (!finished(tool)) return true;
    switch (step) {
      case Step::Settle:
        if (in_step > 4) next(Step::Rows);
        break;
      case Step::Rows:
        rows_shot = Shot::read(w, h);
        tool = xdotool({"mousemove", "1000", "780", "key", "ctrl+a"});
        next(Step::SelectAll);
        break;
      case Step::SelectAll:
        if (in_step < 3) break;
        selected_after_ctrl_a = app.selected;
        // Held over a few frames: a press and release within one frame would go unseen.
        tool = xdotool({"keydown", "Delete"});
        next(Step::Delete);
        break;
      case Step::Delete:
        if (in_step < 3) break;
        opened_by_delete = app.remove_selected_dialog;
        // One command keeps the order: Delete is up before Escape goes down.
        tool = xdotool({"keyup", "Delete", "keydown", "Escape"});
        next(Step::Escape);
        break;
      case Step::Escape:
        if (in_step < 3) break;
        tool = xdotool({"keyup", "Escape", "mousemove", "300", "760", "click", "1"});  // beside the dialog
        next(Step::Backdrop);
        break;
      case Step::Backdrop:
        if (in_step < 3) break;
        // Read after both the Escape press and the click beside the dialog, so true means that
        // neither closed it.
        open_after_escape = app.remove_selected_dialog.has_value();
        modal_shot = Shot::read(w, h);
        next(Step::Check);
        break;
      case Step::Check: next(Step::Done); return false;
      case Step::Done: return false;
    }
    return true;
  };
  auto end = run_main_window(MainWindowOptions{}, hooks);
  // Only a run cut short can leave a child here; the full script has reaped its last one by the
  // Backdrop step.
  if (tool > 0) waitpid(tool, nullptr, 0);
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, WindowEnd::Stopped);
  ASSERT_TRUE(rows_shot && modal_shot);
  maybe_save(*rows_shot, "queue-rows.png");
  maybe_save(*modal_shot, "queue-modal.png");

  // The expired job's prompt frame.
  EXPECT_GT(rows_shot->count(Rgba{40, 22, 6}), 20000);
  // Four cards.
  EXPECT_GT(rows_shot->count(palette::kWindow), 4 * 30000);

  EXPECT_EQ(selected_after_ctrl_a.size(), 4u);
  ASSERT_TRUE(opened_by_delete.has_value());
  EXPECT_EQ(opened_by_delete->ids.size(), 4u);
  EXPECT_FALSE(opened_by_delete->delete_files);
  EXPECT_TRUE(open_after_escape);
  // The backdrop darkens the window behind the dialog: the panels' fill is gone.
  EXPECT_GT(rows_shot->count(palette::kPanel), 100000);
  // Paired with the count before the dialog opened, so a panel colour that was never drawn cannot
  // pass as darkened.
  EXPECT_LT(modal_shot->count(palette::kPanel), 1000);
}

}  // namespace
