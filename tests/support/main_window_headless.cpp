#include "support/main_window_headless.h"

#include <chrono>
#include <cstdio>

#include "support/eventually.h"

namespace wendrill_test {

wendrill::ui::JobId numbered_job_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return wendrill::ui::JobId::parse(buf).value();
}

bool size_probes_ended(const wendrill::ui::MainApp& app) {
  const auto& running = app.new_download.size_probe.running;
  return eventually([&] { return !running || running->ended(); }, std::chrono::seconds(20));
}

}  // namespace wendrill_test
