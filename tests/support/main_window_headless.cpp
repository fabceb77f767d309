/*
 * Builds jobs whose every field follows from a number, and waits for a size probe to finish.
 */
#include "support/main_window_headless.h"

#include <chrono>
#include <cstdio>

#include "support/eventually.h"

namespace wendrill_test {

wendrill::ui::JobId numbered_job_id(int n) {
  char buf[40];
  // n = 7 gives an id ending in -000000000007; 36 characters and the terminator fit in buf.
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return wendrill::ui::JobId::parse(buf).value();
}

wendrill::ui::Job numbered_job(int n, wendrill::ui::JobStatus status, std::uint64_t done, std::uint64_t total) {
  wendrill::ui::Job j;
  j.id = numbered_job_id(n);
  j.filename = "file" + std::to_string(n) + ".bin";
  j.url = "https://example.com/" + j.filename;
  j.save_path = "/home/user/Downloads/" + j.filename;
  j.status = status;
  j.created_at = 100;
  j.total_bytes = total;
  j.downloaded_bytes = done;
  return j;
}

bool size_probes_ended(const wendrill::ui::MainApp& app) {
  const auto& running = app.new_download.size_probe.running;
  // `running` is a reference, so each check sees the probe the form holds at that moment.
  return eventually([&] { return !running || running->ended(); }, std::chrono::seconds(20));
}

}  // namespace wendrill_test
