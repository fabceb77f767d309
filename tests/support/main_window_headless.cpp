#include "support/main_window_headless.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace wendrill_test {

wendrill::ui::JobId numbered_job_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return wendrill::ui::JobId::parse(buf).value();
}

bool size_probes_ended(const wendrill::ui::MainApp& app) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (app.new_download.size_probe.slot.use_count() > 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return app.new_download.size_probe.slot.use_count() == 1;
}

}  // namespace wendrill_test
