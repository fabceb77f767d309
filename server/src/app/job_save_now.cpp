#include "app/job_save_now.h"

namespace wendrill {

StoreResult<bool> save_job_now(const Store& store, const wendrill_core::Engine& engine, const wendrill_core::Uuid& id) {
  return save_current_job(store, [&]() -> std::optional<wendrill_core::DownloadJob> {
    auto job = wendrill_core::get_job(engine, id);
    if (!job) return std::nullopt;
    return std::move(*job);
  });
}

void save_all_jobs(const Store& store, const wendrill_core::Engine& engine) {
  for (const auto& job : wendrill_core::list_jobs(engine)) {
    (void)save_job_now(store, engine, job.id);
  }
}

void give_store_the_jobs(const Store& store, const wendrill_core::Engine& engine) {
  set_job_source(store, [engine] { return wendrill_core::list_jobs(engine); });
}

}  // namespace wendrill
