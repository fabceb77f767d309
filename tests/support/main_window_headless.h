#pragma once
// For tests of the main window drawn headless: jobs and their ids by number, and the wait
// for the New download form's size probe to end.
#include "ui/main_app.h"

namespace wendrill_test {

// "00000000-0000-4000-8000-<n, 12 digits>".
wendrill::ui::JobId numbered_job_id(int n);
// Job n as the window lists it: "file<n>.bin" from example.com into ~/Downloads, made at 100,
// with `done` of `total` bytes.
wendrill::ui::Job numbered_job(int n, wendrill::ui::JobStatus status, std::uint64_t done,
                               std::uint64_t total = 4 << 20);

// True once the form's size probe, if any, has its finding; waits 20 s at most.
bool size_probes_ended(const wendrill::ui::MainApp& app);

}  // namespace wendrill_test
