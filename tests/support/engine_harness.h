#pragma once
// An engine on its own runtime with a private download folder, and waits with deadlines.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "job/job_ops.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace wendrill_test {

class EngineHarness {
 public:
  explicit EngineHarness(std::size_t max_concurrent = 4, std::uint32_t default_chunks = 8,
                         std::chrono::milliseconds stall = std::chrono::milliseconds(20000),
                         std::optional<std::filesystem::path> extra_ca_file = std::nullopt);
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

  // Cancels every job and waits until each job task has ended, failing the test when one
  // is still running after `limit`. The destructor does this too; a test that must know
  // the engine is quiet at a given point calls it itself.
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  TempDir temp_{"wendrill-engine"};
  std::filesystem::path download_dir_;
  wendrill_core::Runtime runtime_;
  std::optional<wendrill_core::Engine> engine_;
  std::vector<wendrill_core::JobEntryPtr> removed_;
  bool stopped_ = false;
};

// A short description of a job for failure messages.
std::string describe(const wendrill_core::DownloadJob& job);

// A download request for `url`, with a chunk count and a file name when given.
wendrill_core::NewDownload request_for(const std::string& url, std::optional<std::uint32_t> chunks = std::nullopt,
                                       std::optional<std::string> name = std::nullopt);

// A paused job as the store keeps it: `ranges` planned ranges of a ranged file of `size`
// bytes at `url`, saved as `name` in the harness's download folder, none written.
wendrill_core::DownloadJob stored_paused_job(const EngineHarness& h, const std::string& url, const std::string& name,
                                             std::uint64_t size, std::uint32_t ranges = 4);
// The same with the file as an earlier run left it: the pattern's first `each` bytes of every
// range on disk.
wendrill_core::DownloadJob partly_written_job(const EngineHarness& h, const std::string& url, const std::string& name,
                                              std::uint64_t size, std::uint64_t each, std::uint32_t ranges = 4);

// Whether the job has come to an end of its own: completed, failed, cancelled, or paused
// with an error.
bool finished(const wendrill_core::DownloadJob& job);

}  // namespace wendrill_test
