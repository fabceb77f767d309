#pragma once
// The one way the program changes its set of downloads: add, remove and re-link. The local
// API, the main window and auto-delete call these and decide nothing themselves; the rules
// (defaults, checks, what the store must take first, the row before the file) live here
// once. What differs between adds is named for what it is (AddRules), not for who asks.
//
// Threads: each is a coroutine on the engine's runtime. Store writes run on the blocking
// pool, so they may be awaited from the async workers.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/core_error.h"
#include "engine/engine.h"
#include "records/download_job.h"
#include "records/new_download.h"
#include "app_records/app_settings.h"
#include "store/store.h"

namespace wendrill {

// Why the job set changed nothing, or less than it was asked: the request was refused
// (`core`: a bad link or folder, an unknown job), or else the store refused the write the
// change needs (`store_message`, the store's own text).
struct JobSetFailure {
  std::optional<wendrill_core::CoreError> core;
  std::string store_message;
};

template <class T>
using JobSetResult = wendrill_core::Result<T, JobSetFailure>;

// The failure as the user reads it: the core error's display text, or the store's message.
std::string failure_text(const JobSetFailure& failure);

// When a new download's first row is written.
enum class FirstRow {
  // Before it starts: a row the store refuses is answered and the job taken back, so
  // nothing runs that a restart would lose, and no later row is overwritten by this copy.
  BeforeStart,
  // Once it started: the download runs whatever the store answers, and a refused row is
  // left to the store's banner. The row holds the record as it is when written.
  AfterStart,
};

// What the folder, connections and auto-delete a request leaves out become.
enum class Omitted {
  FromSettings,  // the settings in force
  FromEngine,    // the engine's own (the default folder and connections pushed into it)
};

// How a new download is added; each caller names both.
struct AddRules {
  FirstRow first_row;
  Omitted omitted;
};

// Checks the request (the save folder, the headers), decides auto-sort from the settings in
// force and the folder the request named, fills what it left out as `rules` say, registers
// the job, and stores and starts it in the order `rules` name.
boost::asio::awaitable<JobSetResult<wendrill_core::DownloadJob>> add_new_download(wendrill_core::Engine engine,
                                                                                  Store store, AppSettings settings,
                                                                                  wendrill_core::NewDownload request,
                                                                                  AddRules rules);

// While the store refuses writes, its refusal (none while it can be written): a write
// that changes nothing, on the blocking pool. The answer an add stored before its start
// would give, for a caller that asks the user before it adds.
boost::asio::awaitable<std::optional<JobSetFailure>> store_refusal(wendrill_core::Engine engine, Store store);

// Removes a known job, unless the store refuses writes (store_refusal): a row the store
// keeps brings the job back at the next start, so then nothing changes. Otherwise it
// deletes its row, unregisters the job under the store's lock once the row is gone, stops
// it, then (with delete_files) deletes its file: a crash in between leaves a file without
// a job, never a stored job without its file. A row delete that fails after the check
// changes nothing either (the job stays registered, listed and running as it was) and
// answers the store's error.
boost::asio::awaitable<JobSetResult<wendrill_core::DownloadJob>> remove_download(wendrill_core::Engine engine,
                                                                                 Store store, wendrill_core::Uuid id,
                                                                                 bool delete_files);

// remove_download for each of `ids` in turn, the store's refusal looked at once for the
// whole batch; a job already gone counts as removed. `one_done` runs after each job (on
// the runtime). How many were removed; a failure ends the batch there, with the jobs
// before it removed.
boost::asio::awaitable<JobSetResult<std::size_t>> remove_downloads(wendrill_core::Engine engine, Store store,
                                                                   std::vector<wendrill_core::Uuid> ids,
                                                                   bool delete_files, std::function<void()> one_done);

// Makes a change of a job (a pause, a resume, a stop, a speed limit, auto-delete) and saves
// its record before it is answered, as adds are: a kill after the answer finds the job in the
// answered state. While the store's last write failed, a write is tried first and, when the
// store still refuses, nothing changes and the answer is its message. A change refused gives
// its error; a row the store refuses after the change gives the store's message (the change
// stays in force until the next start). The answer is the change's own record.
boost::asio::awaitable<JobSetResult<wendrill_core::DownloadJob>> change_and_save(
    wendrill_core::Engine engine, Store store,
    std::function<wendrill_core::CoreResult<wendrill_core::DownloadJob>()> change);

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
