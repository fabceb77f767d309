#pragma once
// The one way the program changes its set of downloads: add, remove and re-link. The local
// API, the main window and auto-delete call these and decide nothing themselves; the rules
// (defaults, checks, the store's row before the file) live here once.
//
// Threads: each is a coroutine on the engine's runtime. Store writes run on the blocking
// pool, so they may be awaited from the async workers.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/core_error.h"
#include "engine/engine.h"
#include "records/download_job.h"
#include "records/new_download.h"
#include "app_records/app_settings.h"
#include "store/store.h"

namespace wendrill {

// Who asks for a new download. The two roads still differ where the window and the API
// always have: an API request gets the settings' defaults for what it leaves out and is
// stored before it starts (a refused row is answered and nothing runs); the window's form
// sends its own values and its job starts first, its first row saved after (an error
// there is shown by the store banner, not by the form).
enum class AddFrom { Api, Window };

// Why a download was not added: the request was refused (core), or the store refused its
// first row (store_message).
struct AddFailure {
  std::optional<wendrill_core::CoreError> core;
  std::string store_message;
};

// Checks the request (the save folder, the headers), decides auto-sort from the settings in
// force, registers the job, stores it through the current-record save and starts it.
boost::asio::awaitable<wendrill_core::Result<wendrill_core::DownloadJob, AddFailure>> add_new_download(
    wendrill_core::Engine engine, Store store, AppSettings settings, wendrill_core::NewDownload request, AddFrom from);

// What remove_download did: the removed record, or why there was none; and, when a job was
// removed, the store's error if its row stayed (its file then stays too).
struct RemovedDownload {
  wendrill_core::CoreResult<wendrill_core::DownloadJob> job;
  std::optional<std::string> row_error;
};

// Unregisters the job, deletes its row, then (with delete_files, and only once the row is
// gone) its file: a crash in between leaves a file without a job, never a stored job
// without its file.
boost::asio::awaitable<RemovedDownload> remove_download(wendrill_core::Engine engine, Store store,
                                                        wendrill_core::Uuid id, bool delete_files);

// Points the job at a new link and, when that worked, saves its record as it is then. A
// referer that is a web address becomes the job's only header (checked first); any other
// referer leaves its headers as they are.
boost::asio::awaitable<wendrill_core::CoreResult<wendrill_core::DownloadJob>> relink_download(
    wendrill_core::Engine engine, Store store, wendrill_core::Uuid id, std::string url,
    std::optional<std::string> referer);

// relink_download without a referer, abandoned when the new link takes longer than `limit`
// to answer (none then; the job stays as it was). The save that follows is not timed.
boost::asio::awaitable<std::optional<wendrill_core::CoreResult<wendrill_core::DownloadJob>>> relink_download_within(
    wendrill_core::Engine engine, Store store, wendrill_core::Uuid id, std::string url,
    std::chrono::milliseconds limit);

}  // namespace wendrill
