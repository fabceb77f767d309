#include "support/saved_row.h"

#include <sqlite3.h>

#include "store/current_job_save.h"

namespace wendrill_test {

wendrill::StoreResult<void> save_row(const wendrill::Store& store, const wendrill_core::DownloadJob& job) {
  auto saved = wendrill::save_current_job(store, [&] { return std::optional<wendrill_core::DownloadJob>(job); });
  if (!saved) return wendrill_core::fail(std::move(saved.error()));
  return {};
}

bool exec_sql(const std::filesystem::path& db, const char* sql) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) {
    sqlite3_close(h);
    return false;
  }
  sqlite3_busy_timeout(h, 5000);
  const bool ok = sqlite3_exec(h, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(h);
  return ok;
}

}  // namespace wendrill_test
