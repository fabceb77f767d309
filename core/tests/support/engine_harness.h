#pragma once
// An engine on its own runtime with a private download folder, and waits with deadlines.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/job_ops.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace wendrill_test {

class EngineHarness {
 public:
  explicit EngineHarness(std::size_t max_concurrent = 4, std::uint32_t default_chunks = 8,
                         std::chrono::milliseconds stall = std::chrono::milliseconds(20000));
  ~EngineHarness();

  wendrill_core::Engine& engine() { return *engine_; }
  wendrill_core::RuntimeHandle runtime() { return runtime_.handle(); }
  const std::filesystem::path& download_dir() const { return download_dir_; }
  std::filesystem::path dir() const { return temp_.path(); }

  // create_job run to its end; fails the test on an error.
  wendrill_core::DownloadJob create(wendrill_core::NewDownload request);
  wendrill_core::CoreResult<wendrill_core::DownloadJob> try_create(wendrill_core::NewDownload request);
  wendrill_core::DownloadJob job(const wendrill_core::Uuid& id);
  // Polls the job until `done` holds; on timeout fails the test with `what` and the last state.
  wendrill_core::DownloadJob wait_for(const wendrill_core::Uuid& id,
                                      const std::function<bool(const wendrill_core::DownloadJob&)>& done,
                                      std::chrono::milliseconds timeout, const std::string& what);
  wendrill_core::DownloadJob wait_for_status(const wendrill_core::Uuid& id, wendrill_core::JobStatus status,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  wendrill_core::CoreResult<wendrill_core::DownloadJob> remove(const wendrill_core::Uuid& id, bool delete_file);

 private:
  TempDir temp_{"wendrill-engine"};
  std::filesystem::path download_dir_;
  wendrill_core::Runtime runtime_;
  std::optional<wendrill_core::Engine> engine_;
};

// A short description of a job for failure messages.
std::string describe(const wendrill_core::DownloadJob& job);

}  // namespace wendrill_test
