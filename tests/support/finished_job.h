#pragma once
// A finished download of 1 MiB in four ranges, as a long list of the window's tests holds
// many of: "done-<n>.bin", made <n> seconds after a fixed start, each with an id of its own.
#include "records/download_job.h"

namespace wendrill_test {

wendrill_core::DownloadJob finished_job(int n);

}  // namespace wendrill_test
