#pragma once
// Writing a given record as a job's row, for tests that set the store up: the program's
// only job-row write is the current-record save (store/current_job_save.h).
#include <filesystem>

#include "records/download_job.h"
#include "store/store.h"

namespace wendrill_test {

wendrill::StoreResult<void> save_row(const wendrill::Store& store, const wendrill_core::DownloadJob& job);

// Runs SQL on a database file through a connection of its own (waiting up to 5 s for the
// program's lock), for tests that change the store behind the program's back; false on any error.
bool exec_sql(const std::filesystem::path& db, const char* sql);

}  // namespace wendrill_test
