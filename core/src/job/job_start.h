#pragma once
// create_job in two steps, for a caller that must store a new job before anything can
// change it: register it (queued, listed, unpublished, no task), store it, then start it.
// A job that must not start is taken back with remove_job.
#include <boost/asio/awaitable.hpp>

#include "engine/engine.h"
#include "records/new_download.h"

namespace wendrill_core {

// Everything create_job does up to registering the job; the registered record.
boost::asio::awaitable<CoreResult<DownloadJob>> register_new_job(Engine engine, NewDownload request);
// Publishes the registered job and starts its task (unless a resume meanwhile did).
CoreResult<DownloadJob> start_new_job(const Engine& engine, const Uuid& id);

}  // namespace wendrill_core
