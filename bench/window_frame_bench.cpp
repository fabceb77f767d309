// What the main window's frames cost: the window on $DISPLAY at a given size,
// laid out and drawn as the program's window loop does, in these cases:
//   idle      the Queue page with one finished download, nothing changing;
//   download  one download shown, its record moving on every 250 ms (100 KB/s);
//   spinner   one download being checked (its caption's spinner turning), no input;
//   caret     the New download form open with the keyboard in its link field,
//             left alone (measured from 6 s after the last input);
//   whole     the idle window drawn whole every 250 ms, as after an expose or
//             the first frame after the window is shown again;
//   switch    the Queue and Files pages taking turns every 250 ms.
// For each: CPU of the whole process (its OpenGL threads included) per second
// of wall time, frames drawn per second and CPU per drawn frame (the frame's
// drawing and putting on screen, measured around end_frame).
// Usage: window_frame_bench [width height [seconds]]   (default 1280 800 10)
//        window_frame_bench --frames N width height whole|imgui|part
//            N frames of one kind back to back, none held back, for an
//            instruction count (valgrind --tool=callgrind): whole frames,
//            whole frames with every triangle drawn by ImGui's program
//            (no plain fills), or frames renewing a download's row.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ui/main_window.h"
#include "widgets/widgets.h"
#include "window/window_session.h"

namespace {

using namespace wendrill::ui;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Job job(int n, JobStatus status, std::uint64_t total) {
  Job j;
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  j.id = JobId::parse(id).value();
  j.filename = "debian-12.4.0-amd64-netinst-" + std::to_string(n) + ".iso";
  j.url = "https://cdimage.example.org/" + j.filename;
  j.save_path = "/home/user/Downloads/" + j.filename;
  j.status = status;
  j.created_at = 1765900000;
  j.started_at = 1765900000;
  j.total_bytes = total;
  j.downloaded_bytes = status == JobStatus::Completed ? total : 0;
  if (status == JobStatus::Completed) j.completed_at = *j.started_at + 60;
  j.chunks = {Chunk{0, 0, total - 1, j.downloaded_bytes}};
  return j;
}

// Pixels the draw lists of the last frame fill (triangle areas within their
// clip rectangles), as a multiple of the window's: how often each pixel is
// painted when the frame is drawn whole.
double overdraw(int width, int height) {
  const ImDrawData* d = ImGui::GetDrawData();
  double filled = 0;
  for (int i = 0; d != nullptr && i < d->CmdListsCount; ++i) {
    const ImDrawList& l = *d->CmdLists[i];
    for (const ImDrawCmd& c : l.CmdBuffer) {
      for (unsigned t = 0; t + 2 < c.ElemCount; t += 3) {
        const ImVec2 a = l.VtxBuffer[l.IdxBuffer[c.IdxOffset + t] + c.VtxOffset].pos;
        const ImVec2 b = l.VtxBuffer[l.IdxBuffer[c.IdxOffset + t + 1] + c.VtxOffset].pos;
        const ImVec2 e = l.VtxBuffer[l.IdxBuffer[c.IdxOffset + t + 2] + c.VtxOffset].pos;
        filled += std::abs((b.x - a.x) * (e.y - a.y) - (e.x - a.x) * (b.y - a.y)) / 2;
      }
    }
  }
  return filled / (static_cast<double>(width) * height);
}

struct Figures {
  double cpu_per_second = 0;  // % of a core
  double frames_per_second = 0;
  double ms_per_frame = 0;
};

// Runs the window loop for `seconds` after `warm_up`, with `tick` called
// before every layout.
Figures run(WindowSession& session, MainApp& app, double warm_up, double seconds,
            const std::function<void(double t)>& tick) {
  const auto start = Clock::now();
  const auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  int extra_frames = 2;
  bool measuring = false;
  double cpu0 = 0, frame_cpu = 0;
  int frames = 0;
  Clock::time_point t0;
  while (true) {
    const double t = since();
    if (!measuring && t >= warm_up) {
      measuring = true;
      cpu0 = cpu_seconds();
      t0 = Clock::now();
    }
    if (t >= warm_up + seconds) break;
    const auto timeout = extra_frames > 0           ? std::chrono::milliseconds(0)
                         : take_animation_request() ? session.animation_wait()
                                                    : std::chrono::milliseconds(200);
    if (session.wait(timeout)) extra_frames = 2;
    if (extra_frames > 0) --extra_frames;
    tick(since());
    if (Clock::now() - app.model.last_refresh >= std::chrono::milliseconds(200)) refresh_jobs(app);
    if (!session.begin_frame()) continue;
    app.shell.wants_frame = layout_main_window(app);
    const double before = cpu_seconds();
    const bool drew = session.end_frame();
    if (measuring && drew) {
      frame_cpu += cpu_seconds() - before;
      ++frames;
    }
    if (app.shell.wants_frame) extra_frames = std::max(extra_frames, 1);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  Figures f;
  f.cpu_per_second = 100.0 * (cpu_seconds() - cpu0) / wall;
  f.frames_per_second = frames / wall;
  f.ms_per_frame = frames > 0 ? 1000.0 * frame_cpu / frames : 0;
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-18s cpu %6.2f %% of a core   frames %5.2f /s   %7.2f ms cpu per drawn frame\n", name, f.cpu_per_second,
              f.frames_per_second, f.ms_per_frame);
  std::fflush(stdout);
}

// A download's record moved on by `tick` quarter seconds.
void move_on(Job& j, int tick) {
  j.downloaded_bytes = static_cast<std::uint64_t>(tick) * 25600;
  j.chunks[0].written = j.downloaded_bytes;
  j.speed_bps = 102400 + static_cast<std::uint64_t>(tick % 7) * 300;
  j.eta_secs = (*j.total_bytes - j.downloaded_bytes) / j.speed_bps;
}

// `frames` frames of one kind, each drawn (none held back), for counting
// instructions: `whole` redraws the whole window, `part` a download's row.
int count_frames(WindowSession& session, MainApp& app, std::vector<Job>& jobs, wendrill::JobChanges& changes,
                 int frames, const std::string& kind) {
  const bool whole = kind == "whole" || kind == "imgui";
  if (!whole && kind != "part") {
    std::fprintf(stderr, "window_frame_bench: the kind is whole, imgui or part, not %s\n", kind.c_str());
    return 2;
  }
  session.set_plain_fills(kind != "imgui");
  jobs.insert(jobs.begin(), job(1, JobStatus::Downloading, 100u << 20));
  changes.jobs = jobs;
  const auto keep_all = [](int, int) {};  // with a reader of the frame, nothing is held back
  int drawn = 0;
  for (int i = 0; i < frames + 5; ++i) {  // five to settle the layout and compile the shaders
    glfwPollEvents();
    if (whole) {
      session.redraw_all();
    } else {
      move_on(jobs.front(), i + 1);
      changes.jobs = {jobs.front()};
    }
    refresh_jobs(app);
    if (!session.begin_frame()) continue;
    layout_main_window(app);
    if (session.end_frame(keep_all) && i >= 5) ++drawn;
  }
  std::printf("%d %s frames drawn at %dx%d\n", drawn, kind.c_str(), static_cast<int>(ImGui::GetIO().DisplaySize.x),
              static_cast<int>(ImGui::GetIO().DisplaySize.y));
  return drawn == frames ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool counting = argc > 1 && std::string(argv[1]) == "--frames";
  if (counting && argc != 6) {
    std::fprintf(stderr, "usage: window_frame_bench --frames N width height whole|imgui|part\n");
    return 2;
  }
  char** size = counting ? argv + 2 : argv;
  const int width = argc > 2 ? std::atoi(size[1]) : 1280;
  const int height = argc > 2 ? std::atoi(size[2]) : 800;
  const double seconds = !counting && argc > 3 ? std::atof(argv[3]) : 10;
  auto opened = WindowSession::open(WindowConfig{"Wendrill", width, height, 0, 0, false, 64, "Wendrill"});
  if (!opened) {
    std::fprintf(stderr, "window_frame_bench: %s\n", opened.error().c_str());
    return 1;
  }
  WindowSession& session = **opened;
  glfwSetWindowSize(session.window(), width, height);

  std::vector<Job> jobs = {job(2, JobStatus::Completed, 660u << 20)};
  MainApp app;
  // As the engine's event feed: everything at the first look, then the jobs that changed.
  wendrill::JobChanges changes{true, jobs, {}};
  app.hooks.jobs.take_job_changes = [&] { return std::exchange(changes, wendrill::JobChanges{}); };
  app.new_download.texts.chunks = "8";
  app.shell.top_bar_height = 96;
  refresh_jobs(app);
  if (counting) return count_frames(session, app, jobs, changes, std::atoi(argv[2]), argv[5]);
  std::printf("window %dx%d, %s, %.0f s per case\n", width, height,
              session.draws_parts() ? "changed parts drawn" : "whole frames drawn", seconds);

  print("idle", run(session, app, 2, seconds, [](double) {}));

  int ticks = -1;
  const auto every_quarter = [&](double t, const std::function<void(int)>& step) {
    const int now = static_cast<int>(t / 0.25);
    if (now == ticks) return;
    ticks = now;
    step(ticks);
  };
  print("whole",
        run(session, app, 2, seconds, [&](double t) { every_quarter(t, [&](int) { session.redraw_all(); }); }));
  ticks = -1;
  session.set_plain_fills(false);
  print("whole, imgui fills",
        run(session, app, 2, seconds, [&](double t) { every_quarter(t, [&](int) { session.redraw_all(); }); }));
  session.set_plain_fills(true);
  ticks = -1;
  print("switch", run(session, app, 2, seconds, [&](double t) {
          every_quarter(t, [&](int n) { app.shell.page = n % 2 == 0 ? Page::kQueue : Page::kFiles; });
        }));
  app.shell.page = Page::kQueue;

  jobs.insert(jobs.begin(), job(1, JobStatus::Downloading, 100u << 20));
  changes.jobs = {jobs.front()};
  ticks = -1;
  print("download", run(session, app, 2, seconds, [&](double t) {
          every_quarter(t, [&](int n) {
            move_on(jobs.front(), n);
            changes.jobs = {jobs.front()};
          });
        }));
  const ImDrawData* d = ImGui::GetDrawData();
  int commands = 0;
  for (int i = 0; i < d->CmdListsCount; ++i) commands += d->CmdLists[i]->CmdBuffer.Size;
  std::printf("the download frame: %d vertices, %d indices, %d draw calls, each pixel painted %.2f times\n",
              d->TotalVtxCount, d->TotalIdxCount, commands, overdraw(width, height));

  // The download's file being checked: only the spinner in its caption moves.
  jobs.front().downloaded_bytes = *jobs.front().total_bytes;
  jobs.front().speed_bps = 0;
  jobs.front().phase = "Verifying checksum";
  changes.jobs = {jobs.front()};
  print("spinner", run(session, app, 2, seconds, [](double) {}));
  changes.gone = {jobs.front().id};
  jobs.erase(jobs.begin());

  app.new_download.open = true;  // as Ctrl+N: the link field takes the keyboard
  print("caret", run(session, app, 6, seconds, [](double) {}));
  return 0;
}
