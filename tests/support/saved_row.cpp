/*
 * Lets tests write and inspect the store's database. save_row goes through the caller's Store,
 * while exec_sql and select_rows open a short-lived SQLite connection to the file for each call.
 */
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
    // SQLite can hand out a handle even when opening fails, so it is closed here too; closing a
    // null one does nothing.
    sqlite3_close(h);
    return false;
  }
  sqlite3_busy_timeout(h, 5000);
  const bool ok = sqlite3_exec(h, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(h);
  return ok;
}

SqlRows select_rows(const std::filesystem::path& db, const char* sql) {
  SqlRows rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK) {
      int step = SQLITE_ROW;
      while ((step = sqlite3_step(st)) == SQLITE_ROW) {
        auto& row = rows.emplace_back();
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          const auto* text = sqlite3_column_text(st, i);
          row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
      }
      // Any end but SQLITE_DONE means the query broke off, and a partial result must not pass for
      // a full one.
      if (step != SQLITE_DONE) rows.clear();
    }
    // Comes before the close, since sqlite3_close refuses while a statement is open.
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return rows;
}

}  // namespace wendrill_test
