#pragma once
// Writing a given record as a job's row, for tests that set the store up: the program's
// only job-row write is the current-record save (store/current_job_save.h).
#include <filesystem>
#include <string>
#include <vector>

#include "records/download_job.h"
#include "store/store.h"

namespace wendrill_test {

wendrill::StoreResult<void> save_row(const wendrill::Store& store, const wendrill_core::DownloadJob& job);

// Runs SQL on a database file through a connection of its own (waiting up to 5 s for the
// program's lock), for tests that change the store behind the program's back; false on any error.
bool exec_sql(const std::filesystem::path& db, const char* sql);

// The rows a query gives, each column as text (NULL as empty), read through a read-only
// connection of its own that waits up to 5 s for the program's lock; none on any error.
using SqlRows = std::vector<std::vector<std::string>>;
SqlRows select_rows(const std::filesystem::path& db, const char* sql);

// For exec_sql: the store then keeps every job row a delete asks for (the delete fails)...
inline constexpr const char* kKeepJobRows =
    "CREATE TRIGGER keep BEFORE DELETE ON jobs BEGIN SELECT RAISE(ABORT, 'row kept'); END";
// ...or refuses every new or changed job row, as a store that cannot be written.
inline constexpr const char* kRefuseJobWrites =
    "CREATE TRIGGER refuse_insert BEFORE INSERT ON jobs BEGIN SELECT RAISE(ABORT, 'store refuses writes'); END;"
    "CREATE TRIGGER refuse_update BEFORE UPDATE ON jobs BEGIN SELECT RAISE(ABORT, 'store refuses writes'); END";

}  // namespace wendrill_test
