#pragma once
// Writing a given record as a job's row, for tests that set the store up: the program's
// only job-row write is the current-record save (store/current_job_save.h).
#include "records/download_job.h"
#include "store/store.h"

namespace wendrill_test {

wendrill::StoreResult<void> save_row(const wendrill::Store& store, const wendrill_core::DownloadJob& job);

}  // namespace wendrill_test
