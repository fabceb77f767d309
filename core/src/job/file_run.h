#pragma once
// One run over a file: opens its output (the stored ranges checked against it), keeps the
// resume mark beside it, starts the range transfers, over the main client or bonded over
// the adapters, follows them with the run monitor (transfer/run_monitor.h) and ends the run:
// paused, cancelled, incomplete, or complete and handed to the finishing steps.
//
// Thread contract: runs in the job's task; the transfers are engine tasks of their own,
// which the run aborts at the latest when it returns.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/engine.h"
#include "engine/link_probe.h"
#include "engine/resume_mark.h"
#include "transfer/chunk_download.h"
#include "transfer/served_file.h"
#include "net/metered_probe.h"
#include "net/net_adapter.h"
#include "records/download_job.h"
#include "runtime/watch.h"

namespace wendrill_core {

// The pause and cancel flags of one job, as its task follows them.
struct JobFlags {
  explicit JobFlags(JobEntry& entry) : pause(entry.pause.subscribe()), cancel(entry.cancel.subscribe()) {}
  WatchReceiver<bool> pause;
  WatchReceiver<bool> cancel;
};

// What the job asks for, read from its record when it starts connecting.
struct JobRequest {
  std::string url;   // as the record keeps it
  std::string link;  // what requests go to: `url` with its password
  HeaderList headers;
  JobKind kind = JobKind::File;
  Uuid id;
};

// How the transfers of every run of this job go: over one client, or bonded over the
// adapters.
struct TransferPlan {
  bool bond = false;
  std::vector<NetAdapter> adapters;
  MeteredLimits limits;
  ResumeMark mark;       // the link and the validators of the file the bytes come from, kept beside it
  ServedFile served;     // what the transfers ask by and compare answers with
  bool reset = false;    // the bytes held went: the file starts again
  bool changed = false;  // because the server had another file than they came from
  // The probe's answer, taken over by the range that starts at the first byte.
  std::shared_ptr<HandedAnswer> first_answer;
};

// Restart: the file at the job's path is not the one the run wrote; Changed: the server
// now has another file.
enum class RunEnd { Done, Restart, Changed };

struct RunResult {
  RunEnd end = RunEnd::Done;
  // For Changed: what the answers that differed had in common, and the size they gave
  // when it was the size alone.
  FileChange change = FileChange::More;
  std::optional<std::uint64_t> total_seen;
};

// One run over the file: open it, transfer, finish. Restart when the file was deleted,
// replaced or resized under the job (seen when a pause ends, and before completing); the
// caller then starts it again. `new_names`: the new names the job's task took so far for
// paths taken by files it did not make (at most three, then the run fails naming the path).
boost::asio::awaitable<CoreResult<RunResult>> run_file(const Engine& engine, const JobEntryPtr& entry,
                                                       const JobRequest& request, const TransferPlan& plan,
                                                       JobFlags& flags, bool force_reset, std::uint32_t& new_names);

// The bytes the ranges hold.
std::uint64_t sum_written(const std::vector<ChunkState>& chunks);

}  // namespace wendrill_core
