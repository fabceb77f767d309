#pragma once
// The operations through which the rest of the program creates and steers jobs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/engine.h"
#include "records/new_download.h"

namespace wendrill_core {

// Registers a new queued job with a unique file path, publishes it and starts its task.
boost::asio::awaitable<CoreResult<DownloadJob>> create_job(Engine engine, NewDownload request);
// Registers a stored job unpublished; active jobs get a task (queued ones wait paused).
void restore_job(const Engine& engine, DownloadJob job);
void spawn_job_task(const Engine& engine, const JobEntryPtr& entry);

CoreResult<DownloadJob> pause_job(const Engine& engine, const Uuid& id);
CoreResult<DownloadJob> resume_job(const Engine& engine, const Uuid& id);
CoreResult<DownloadJob> cancel_job(const Engine& engine, const Uuid& id);
// Stops the task and unregisters the job; with delete_file also deletes save_path and
// save_path + ".wendrill". Publishes nothing.
boost::asio::awaitable<CoreResult<DownloadJob>> remove_job(Engine engine, Uuid id, bool delete_file);
CoreResult<DownloadJob> set_job_speed_limit(const Engine& engine, const Uuid& id, std::optional<std::uint64_t> limit);
CoreResult<DownloadJob> set_job_auto_delete(const Engine& engine, const Uuid& id, std::optional<std::uint64_t> seconds);
std::vector<Uuid> pause_active_jobs(const Engine& engine);
boost::asio::awaitable<CoreResult<void>> ensure_dir(Engine engine, std::filesystem::path folder);

}  // namespace wendrill_core
