/*
 * Runs a download engine on a runtime of its own inside a temporary folder, for tests that drive
 * it from their own thread. Coroutine operations are carried to their end with block_on, while
 * progress is followed by polling get_job. Apart from construction, which throws, failures are
 * recorded with gtest's non-fatal macros and a value is still returned, so the test goes on.
 * Entries of removed jobs are kept so that stop() can wait for their work too. The free functions
 * build requests and job records without touching a running engine.
 */
#include "support/engine_harness.h"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/task.h"
#include "support/byte_pattern.h"
#include "transfer/chunk_plan.h"

namespace wendrill_test {

using namespace wendrill_core;

// The members are declared folder first, then runtime, then engine, so they are destroyed the
// other way round: the engine goes before the runtime it was given, and the folder last.
EngineHarness::EngineHarness(std::size_t max_concurrent, std::uint32_t default_chunks, std::chrono::milliseconds stall,
                             std::optional<std::filesystem::path> extra_ca_file)
    : download_dir_(temp_.path() / "downloads"), runtime_(RuntimeOptions{4, 4}) {
  EngineConfig config;
  config.download_dir = download_dir_;
  config.max_concurrent = max_concurrent;
  config.default_chunks = default_chunks;
  config.chunk_stall_timeout = stall;
  config.extra_ca_file = std::move(extra_ca_file);
  auto e = create_engine(runtime_.handle(), std::move(config));
  // Throwing here means no harness exists without an engine, which lets the other methods use
  // *engine_ unchecked.
  if (!e) throw std::runtime_error("create_engine failed: " + error_message(e.error()));
  engine_.emplace(std::move(*e));
}

EngineHarness::~EngineHarness() { stop(); }

// Cancels the jobs, collects their task handles, polls until their work is over, then stops the
// engine. The limit is one deadline for all jobs together.
void EngineHarness::stop(std::chrono::milliseconds limit) {
  if (stopped_) return;
  // Set before the work, so the destructor's call returns at once when a test has already called
  // stop().
  stopped_ = true;
  // Stop every job and join its task, so nothing writes into the folder while it is
  // removed and no task is left parked when the runtime stops.
  for (const auto& j : list_jobs(*engine_)) (void)cancel_job(*engine_, j.id);
  std::vector<TaskHandle<void>> tasks;
  const auto keep_task = [&](const JobEntryPtr& e) {
    // The handle is copied out under the entry's mutex, so is_finished() can be polled later
    // without that lock. A job that has no task adds nothing.
    std::lock_guard lock(e->task_mutex);
    if (e->task) tasks.push_back(*e->task);
  };
  engine_->jobs().for_each(keep_task);
  // These entries were stored by remove() and are covered here even when for_each no longer visits
  // them.
  for (const auto& e : removed_) keep_task(e);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Every part of a job's work (its task, the transfers it started) holds a receiver of the
  // job's cancel flag: the work is over once none is left.
  const auto still_running = [&] {
    // Each look starts from false and ORs in every job's state, so one busy job is enough to keep
    // the wait going.
    bool running = false;
    const auto busy = [&](const JobEntryPtr& e) {
      {
        std::lock_guard lock(e->task_mutex);
        running = running || e->task_running;
      }
      running = running || e->cancel.receiver_count() > 0 || e->pause.receiver_count() > 0;
    };
    engine_->jobs().for_each(busy);
    for (const auto& e : removed_) busy(e);
    for (const auto& task : tasks) running = running || !task.is_finished();
    return running;
  };
  while (still_running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "a job's work was still running " << limit.count() << " ms after every job was cancelled";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Transfers a cancel aborted are not waited for by their job task; the engine's end is.
  stop_engine(*engine_);
}

// Blocks the calling thread until create_job has ended and passes an error on to the caller, for
// tests in which a refusal is the expected outcome.
CoreResult<DownloadJob> EngineHarness::try_create(NewDownload request) {
  return block_on(runtime_.handle(), create_job(*engine_, std::move(request)));
}

DownloadJob EngineHarness::create(NewDownload request) {
  auto r = try_create(std::move(request));
  if (!r) {
    ADD_FAILURE() << "create_job failed: " << error_message(r.error());
    // The failure above is non-fatal, so a default job is returned and the caller's later checks
    // run against that.
    return DownloadJob{};
  }
  return *r;
}

DownloadJob EngineHarness::job(const Uuid& id) {
  auto r = get_job(*engine_, id);
  if (!r) {
    ADD_FAILURE() << "get_job failed: " << error_message(r.error());
    return DownloadJob{};
  }
  return *r;
}

// The job is read before the clock is checked, so even a zero timeout gives one look. A failing
// get_job is retried until the deadline; `last` keeps the newest state read, or a default job if
// none was.
DownloadJob EngineHarness::wait_for(const Uuid& id, const std::function<bool(const DownloadJob&)>& done,
                                    std::chrono::milliseconds timeout, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  DownloadJob last;
  for (;;) {
    auto r = get_job(*engine_, id);
    if (r) {
      last = *r;
      if (done(last)) return last;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "timed out waiting for " << what << "; job: " << describe(last);
  return last;
}

DownloadJob EngineHarness::wait_for_status(const Uuid& id, JobStatus status, std::chrono::milliseconds timeout) {
  return wait_for(
      id, [status](const DownloadJob& j) { return j.status == status; }, timeout,
      std::string("status ") + std::string(job_status_word(status)));
}

CoreResult<DownloadJob> EngineHarness::remove(const Uuid& id, bool delete_file) {
  // A removed job's task may still be ending: stop() waits for it too.
  if (auto entry = find_job_entry(*engine_, id)) removed_.push_back(*entry);
  // The entry has to be stored before this call, while the job can still be looked up by its id.
  auto removed = block_on(runtime_.handle(), remove_job(*engine_, id));
  // Deleting the files needs the record that a successful removal returned, so a failed removal
  // leaves them alone.
  if (removed && delete_file) block_on(runtime_.handle(), delete_job_files(*engine_, *removed));
  return removed;
}

NewDownload request_for(const std::string& url, std::optional<std::uint32_t> chunks, std::optional<std::string> name) {
  NewDownload r;
  r.url = url;
  r.chunks = chunks;
  r.filename = std::move(name);
  return r;
}

// Builds the record only: the engine is not told of the job and no file is written. chunk_count is
// the number asked for, while chunks is what plan_chunks made of it.
DownloadJob stored_paused_job(const EngineHarness& h, const std::string& url, const std::string& name,
                              std::uint64_t size, std::uint32_t ranges) {
  DownloadJob j;
  j.id = Uuid::new_v4();
  j.url = url;
  j.filename = name;
  j.save_path = (h.download_dir() / name).string();
  j.total_bytes = size;
  j.supports_range = true;
  j.chunks = plan_chunks(size, ranges, true);
  j.chunk_count = ranges;
  j.status = JobStatus::Paused;
  return j;
}

// The file has its full size from the start, with zeros where nothing was downloaded. `each` must
// not exceed the length of any planned range: a longer piece would run into the next range, or
// make the file longer than `size` at the end. With four planned ranges and each = 100,
// downloaded_bytes comes to 400.
DownloadJob partly_written_job(const EngineHarness& h, const std::string& url, const std::string& name,
                               std::uint64_t size, std::uint64_t each, std::uint32_t ranges) {
  DownloadJob j = stored_paused_job(h, url, name, size, ranges);
  std::string file(size, '\0');
  j.downloaded_bytes = 0;
  for (auto& ch : j.chunks) {
    file.replace(ch.start, each, pattern_bytes(ch.start, each));
    ch.written = each;
    j.downloaded_bytes += each;
  }
  std::filesystem::create_directories(h.download_dir());
  EXPECT_TRUE(write_file(j.save_path, file));
  return j;
}

bool finished(const DownloadJob& j) {
  return j.status == JobStatus::Completed || j.status == JobStatus::Failed || j.status == JobStatus::Cancelled ||
         (j.status == JobStatus::Paused && j.error);
}

// After the status word come the byte counts, such as "400/1000 chunks=4", or "400/? chunks=4"
// while the total is unknown. Error and expired link are added only when set.
std::string describe(const DownloadJob& j) {
  std::string s = std::string(job_status_word(j.status)) + " " + std::to_string(j.downloaded_bytes);
  s += "/" + (j.total_bytes ? std::to_string(*j.total_bytes) : std::string("?"));
  s += " chunks=" + std::to_string(j.chunks.size());
  if (j.error) s += " error=\"" + *j.error + "\"";
  if (j.link_expired) s += " link_expired";
  return s;
}

}  // namespace wendrill_test
