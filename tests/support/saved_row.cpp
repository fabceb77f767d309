#include "support/saved_row.h"

#include "store/current_job_save.h"

namespace wendrill_test {

wendrill::StoreResult<void> save_row(const wendrill::Store& store, const wendrill_core::DownloadJob& job) {
  auto saved = wendrill::save_current_job(store, [&] { return std::optional<wendrill_core::DownloadJob>(job); });
  if (!saved) return wendrill_core::fail(std::move(saved.error()));
  return {};
}

}  // namespace wendrill_test
