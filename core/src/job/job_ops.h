#pragma once
// The operations through which the rest of the program creates and steers jobs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/engine.h"
#include "json/function_ref.h"
#include "records/new_download.h"

namespace wendrill_core {

// Registers a new queued job with a unique file path, publishes it and starts its task.
boost::asio::awaitable<CoreResult<DownloadJob>> create_job(Engine engine, NewDownload request);
// Registers a stored job unpublished; active jobs get a task (queued ones wait paused).
// Looks up the password of a link that names a user in the engine's vault, so it may
// block: call it at start-up, not on a runtime worker.
void restore_job(const Engine& engine, DownloadJob job);
void spawn_job_task(const Engine& engine, const JobEntryPtr& entry);

CoreResult<DownloadJob> pause_job(const Engine& engine, const Uuid& id);
CoreResult<DownloadJob> resume_job(const Engine& engine, const Uuid& id);
// The link refresh's resume: `fresh` writes the fresh link into the record in the same
// change (StatusEvent::LinkRefreshed).
CoreResult<DownloadJob> resume_with_fresh_link(const Engine& engine, const Uuid& id,
                                               json::FunctionRef<void(DownloadJob&)> fresh);
CoreResult<DownloadJob> cancel_job(const Engine& engine, const Uuid& id);
// Stops the task and unregisters the job; publishes nothing and leaves its files. A
// caller that deletes them too first deletes the job's stored row and then calls
// delete_job_files, so a crash in between leaves at most a file without a job, never a
// stored job without its file.
boost::asio::awaitable<CoreResult<DownloadJob>> remove_job(Engine engine, Uuid id);
// remove_job in two steps, for a caller that unregisters the job only once its row is
// gone (under the store's lock, so no writer brings the row back): the first unregisters
// it and changes nothing else (it takes a registry shard's lock only), the second stops
// its task and forgets its password, and gives the record as it was.
CoreResult<JobEntryPtr> unregister_job(const Engine& engine, const Uuid& id);
boost::asio::awaitable<DownloadJob> stop_unregistered_job(Engine engine, JobEntryPtr entry);
// Deletes the file of a removed job and its own resume mark (save_path + ".wendrill");
// a file that another registered job names as its own, that is missing, or that is not
// the one the job recorded making (another file put at its path) is left.
boost::asio::awaitable<void> delete_job_files(Engine engine, DownloadJob removed);
CoreResult<DownloadJob> set_job_speed_limit(const Engine& engine, const Uuid& id, std::optional<std::uint64_t> limit);
CoreResult<DownloadJob> set_job_auto_delete(const Engine& engine, const Uuid& id, std::optional<std::uint64_t> seconds);
std::vector<Uuid> pause_active_jobs(const Engine& engine);

}  // namespace wendrill_core
