#pragma once
// The store of jobs and settings: one SQLite connection behind one mutex, shared by copies.
// Every operation runs exactly one statement under the lock.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_records/app_settings.h"
#include "base/result.h"
#include "records/download_job.h"

namespace wendrill {

// A failure of the store; carries the text of the layer underneath (SQLite, the OS,
// the JSON reader) unchanged.
struct StoreError {
  std::string message;
};

template <class T>
using StoreResult = wendrill_core::Result<T, StoreError>;

class Store {
 public:
  struct Connection;  // opaque: the SQLite handle and its lock

  explicit Store(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  Connection& connection() const { return *connection_; }

 private:
  std::shared_ptr<Connection> connection_;
};

// Opens (creating when missing) the database file and its folders, and runs the schema batch.
StoreResult<Store> open_store(const std::filesystem::path& path);

StoreResult<AppSettings> load_settings(const Store& store);
StoreResult<void> save_settings(const Store& store, const AppSettings& settings);
StoreResult<void> save_job(const Store& store, const wendrill_core::DownloadJob& job);
StoreResult<void> delete_job_row(const Store& store, const wendrill_core::Uuid& id);
// Every readable job row, newest updated_at first, with the load-time corrections applied.
StoreResult<std::vector<wendrill_core::DownloadJob>> load_jobs(const Store& store);

}  // namespace wendrill
