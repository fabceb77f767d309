#include "job/job_task.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/ascii.h"
#include "base/log.h"
#include "runtime/blocking_call.h"
#include "engine/chunk_download.h"
#include "engine/chunk_plan.h"
#include "engine/job_naming.h"
#include "engine/job_output.h"
#include "engine/job_status.h"
#include "engine/link_bonding.h"
#include "engine/folder_rules.h"
#include "engine/link_probe.h"
#include "engine/output_file.h"
#include "engine/pause_wait.h"
#include "engine/resume_mark.h"
#include "engine/served_file.h"
#include "engine/speed_window.h"
#include "engine/transfer_run.h"
#include "engine/file_naming.h"
#include "hls/hls_download.h"
#include "post/post_process.h"
#include "runtime/task.h"

namespace wendrill_core {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxTransfers = 32;
constexpr std::uint32_t kChunkRetries = 8;
// Changes of the file on the server that one run sees before it gives up: each but the
// last starts the file again.
constexpr std::uint32_t kMaxFileChanges = 4;
constexpr std::string_view kFileKeepsChangingText = "the file keeps changing on the server";

// A stream job: the stream's own download, then the finishing steps once its file is whole.
asio::awaitable<CoreResult<void>> download_stream(Engine engine, JobEntryPtr entry) {
  auto complete = co_await download_hls(engine, entry);
  if (!complete) co_return fail(std::move(complete).error());
  if (*complete) co_await post_process(engine, entry);
  co_return CoreResult<void>{};
}

std::uint64_t sum_written(const std::vector<ChunkState>& chunks) {
  std::uint64_t sum = 0;
  for (const auto& c : chunks) sum += c.written;
  return sum;
}

// Stored ranges fit a file of `total` bytes when they start at 0 and end at its last
// byte; a file of unknown size (or empty) has one range from 0 that only its body ends.
bool ranges_fit(const std::vector<ChunkState>& chunks, std::optional<std::uint64_t> total) {
  if (chunks.empty()) return false;
  if (!total || *total == 0) return chunks.size() == 1 && chunks[0].start == 0 && chunks[0].end == kUnknownSizeEnd;
  std::uint64_t last = 0;
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  for (const auto& c : chunks) {
    last = std::max(last, c.end);
    first = std::min(first, c.start);
  }
  return first == 0 && last == *total - 1;
}

// What a run goes on from: the file whose bytes the job holds, and whether those bytes
// must go (none are held, the server now has another file, or no size is known that an
// answer could prove a range's place by).
struct Continuation {
  ServedFile known;      // the record keeps it; transfers send and compare what the probe can
  bool reset = false;    // the file starts again from its first byte
  bool changed = false;  // because the server now has another file
};

enum class ProbeOutcome { Download, Stop };

// Writes the probe's findings (and the offered name, when one was chosen) into the
// record, with the size and validators of the file the run goes on from; plans ranges
// when none fit, and marks the job downloading unless a pause or a cancel arrived
// meanwhile.
ProbeOutcome apply_probe(const Engine& engine, JobEntry& entry, const ResponseInfo& info, const Continuation& from,
                         const std::optional<ChosenPath>& chosen, bool bond) {
  auto findings = [&](DownloadJob& j) {
    if (chosen) {
      j.filename = chosen->filename;
      j.save_path = chosen->save_path;
    }
    j.total_bytes = from.known.total;
    j.supports_range = info.accept_ranges;
    j.content_type = info.content_type;
    j.served = from.known;
    if (from.reset) {
      for (auto& c : j.chunks) c.written = 0;
      j.downloaded_bytes = 0;
    }
    if (!ranges_fit(j.chunks, j.total_bytes)) {
      j.chunks = bond ? plan_bond_pieces(j.total_bytes.value_or(0))
                      : plan_chunks(j.total_bytes, j.chunk_count, info.accept_ranges);
      j.chunk_count = static_cast<std::uint32_t>(j.chunks.size());
      j.downloaded_bytes = 0;
    }
  };
  // Not applied once the job is cancelled: the run ends there.
  const bool going = change_status(engine, entry, StatusEvent::Downloading, unix_now(), findings);
  return going ? ProbeOutcome::Download : ProbeOutcome::Stop;
}

// What a transfer task's failure is called when an exception ends it.
constexpr std::string_view kTransferTaskFailed = "transfer task failed: ";

// One transfer task of the plain path: claims unfinished ranges one after the other until
// none is left or one of them fails.
asio::awaitable<CoreResult<void>> range_worker(std::shared_ptr<RangeBook> book, std::shared_ptr<const RangeJob> job) {
  for (;;) {
    // A whole-body takeover covers every range still waiting.
    if (book->whole_body_taken() || book->file_changed()) break;
    auto claimed = book->claim();
    if (!claimed) break;
    RangeWork range(*job, *claimed);
    auto r = co_await download_chunk(*job, range);
    book->set_end(range.slot, range.end);
    book->release(range.slot);
    if (!r) co_return r;
  }
  co_return CoreResult<void>{};
}

struct TickState {
  ProgressRate rate;
  std::vector<SpeedWindow> link_speeds;  // one per link, in link order
};

// `paused`: the transfers hold still, so the job shows no speed and the window starts
// again when they go on.
void tick(DownloadJob& j, TickState& t, const std::vector<BondLinkPtr>& links, bool paused) {
  const auto now = std::chrono::steady_clock::now();
  ProgressRate::Reading rate;
  if (paused) {
    t.rate.reset(j.downloaded_bytes, now);
  } else {
    rate = t.rate.sample(j.downloaded_bytes, now);
  }
  j.speed_bps = rate.speed_bps;
  if (!links.empty()) {
    t.link_speeds.resize(links.size());
    j.links.clear();
    for (std::size_t i = 0; i < links.size(); ++i) {
      const std::uint64_t bytes = links[i]->bytes.load();
      std::uint64_t speed = 0;
      if (paused) {
        t.link_speeds[i].reset(bytes, now);
      } else {
        speed = t.link_speeds[i].sample(bytes, now);
      }
      j.links.push_back(snapshot_link(*links[i], speed));
    }
  }
  if (j.total_bytes) {
    const std::uint64_t left = *j.total_bytes > j.downloaded_bytes ? *j.total_bytes - j.downloaded_bytes : 0;
    j.eta_secs = t.rate.time_left(static_cast<double>(left), rate, now);
  }
}

// Restart: the file at the job's path is not the one the run wrote; Changed: the server
// now has another file.
enum class RunEnd { Done, Restart, Changed };

// Whether the file at the job's path is still the one this run writes, with the length
// the ranges imply; looked at on the blocking pool.
asio::awaitable<bool> output_still_ours(const Engine& engine, JobEntry& entry, FileIdentity identity) {
  std::filesystem::path path;
  std::uint64_t size = 0;
  bool check_size = true;
  {
    std::lock_guard lock(entry.mutex);
    path = entry.job.save_path;
    if (entry.job.total_bytes && *entry.job.total_bytes > 0) {
      size = *entry.job.total_bytes;
    } else {
      size = sum_written(entry.job.chunks);
      // An open-ended range of unknown size may still be growing the file.
      check_size = false;
    }
  }
  auto look = [path, identity, size, check_size] {
    if (check_size) return output_intact(path, identity, size);
    const auto facts = file_facts(path);
    return facts && facts->identity == identity && facts->size >= size;
  };
  auto intact = co_await blocking_call(engine.runtime(), std::move(look));
  co_return intact&&* intact;
}

// The pause and cancel flags of one job, as its task follows them.
struct JobFlags {
  explicit JobFlags(JobEntry& entry) : pause(entry.pause.subscribe()), cancel(entry.cancel.subscribe()) {}
  WatchReceiver<bool> pause;
  WatchReceiver<bool> cancel;
};

// What the job asks for, read from its record when it starts connecting.
struct JobRequest {
  std::string url;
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
};

// What one run's transfers share, and the links of a bonded run.
struct RunTransfers {
  std::shared_ptr<RangeBook> book;
  std::shared_ptr<const RangeJob> job;  // the plain path's; each bonded link has its own
  std::size_t worker_count = 0;
  bool bonded = false;
  std::size_t per_link = 0;  // workers per link
  std::vector<BondLinkPtr> links;
  std::vector<HttpClient> link_clients;  // in link order
};

enum class Watched { Ended, Cancelled, Restart, Changed };

// Waits out a pause; false once the job is cancelled.
asio::awaitable<bool> wait_unpaused(JobFlags& flags) {
  const auto waited = co_await wait_while_paused(flags.pause, flags.cancel);
  co_return waited.ok();
}

// A job paused before it starts (a restored queued one) waits without a slot, so it never
// keeps others from starting; the slot, once taken, is held until the run returns. None
// when the job was cancelled meanwhile, or paused while it waited for the slot: the run
// then ends and gives the slot to the next job, and a resume starts it again.
asio::awaitable<CoreResult<std::optional<SemaphorePermit>>> take_slot(const Engine& engine, JobFlags& flags) {
  using Taken = CoreResult<std::optional<SemaphorePermit>>;
  if (!co_await wait_unpaused(flags)) co_return Taken(std::nullopt);
  auto permit = co_await engine.download_slots().acquire();
  if (!permit) co_return fail(CoreError::other("semaphore closed"));
  if (flags.pause.borrow() || flags.cancel.borrow()) co_return Taken(std::nullopt);
  co_return Taken(std::move(permit));
}

// The probe of the job's link, each request waiting at most the stall time for its
// answer. None when the job is paused or cancelled first: the probe's requests end with
// it (their connections closed), and so does the run, which gives its slot back.
asio::awaitable<std::optional<CoreResult<ResponseInfo>>> probe_unless_stopped(const Engine& engine,
                                                                              const JobRequest& request,
                                                                              JobFlags& flags) {
  using namespace asio::experimental::awaitable_operators;
  auto probing = probe_link(engine.client(), request.url, request.headers, engine.config().chunk_stall_timeout);
  auto stopping = wait_until_stopped(flags.pause, flags.cancel);
  auto raced = co_await (std::move(probing) || std::move(stopping));
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// Marks the job connecting and reads what it asks for.
asio::awaitable<CoreResult<JobRequest>> connect_job(const Engine& engine, JobEntry& entry) {
  JobRequest request;
  std::filesystem::path save_folder;
  auto read = [&](const DownloadJob& j) {
    request.url = j.url;
    request.headers = j.headers;
    request.kind = j.kind;
    request.id = j.id;
    save_folder = std::filesystem::path(j.save_path).parent_path();
  };
  // A pause that came after the slot was taken leaves the record paused.
  change_status(engine, entry, StatusEvent::Connecting, unix_now(), read);
  // A row stored before hidden folders were refused must not write into one either.
  auto check_folder = [save_folder] { return check_not_hidden(save_folder); };
  auto allowed = co_await blocking_call(engine.runtime(), std::move(check_folder));
  if (!allowed) co_return fail(std::move(allowed).error());
  co_return request;
}

bool is_playlist(const ResponseInfo& info) { return info.content_type && is_playlist_type(*info.content_type); }

// How often a probe asks in all when answers name the known file by another ETag only.
constexpr int kTagProbes = 4;

// The probe named the known file by another ETag with its date and size: asks again, for
// an answer with the known tag, which shows nodes behind a balancer tagging the same
// bytes each their own way; the dates then vouch for them (`known` drops its ETag).
// Never the known tag again: the file changed, keeping its date and size.
asio::awaitable<FileMatch> ask_for_known_tag(const Engine& engine, const JobRequest& request, ServedFile& known) {
  for (int asks = 1; asks < kTagProbes; ++asks) {
    auto again =
        co_await probe_link(engine.client(), request.url, request.headers, engine.config().chunk_stall_timeout);
    if (!again) co_return FileMatch::Other;
    const FileMatch m = match_file(known, again->validators, again->total_bytes);
    if (m == FileMatch::Same) {
      known.validators.etag.reset();
      co_return FileMatch::Same;
    }
    if (m == FileMatch::Other) co_return FileMatch::Other;
  }
  co_return FileMatch::Other;
}

// What the run goes on from. The bytes held were begun by the answer the record keeps;
// a job stored before records kept it has its mark beside the file, or nothing to
// compare but the size. `force_reset`: the run starts the file again in any case.
asio::awaitable<Continuation> continuation(const Engine& engine, JobEntry& entry, const JobRequest& request,
                                           const ResponseInfo& info, bool force_reset) {
  Continuation fresh{ServedFile{info.validators, info.total_bytes}, true, false};
  std::optional<ServedFile> served;
  std::optional<std::uint64_t> stored_total;
  std::uint64_t held = 0;
  std::string path;
  {
    std::lock_guard lock(entry.mutex);
    held = sum_written(entry.job.chunks);
    served = entry.job.served;
    stored_total = entry.job.total_bytes;
    path = entry.job.save_path;
  }
  if (force_reset) co_return fresh;
  if (held == 0) {
    fresh.reset = false;
    co_return fresh;
  }
  ServedFile known;
  if (served) {
    known = *served;
  } else {
    known = ServedFile{info.validators, stored_total};
    auto look = [path] { return CoreResult<std::optional<ResumeMark>>(read_resume_mark(path)); };
    auto mark = co_await blocking_call(engine.runtime(), std::move(look));
    // A file beside it that the job did not make, or a mark of an earlier link, says nothing.
    if (mark && *mark && is_own_resume_mark(**mark, request.id) && (*mark)->url == request.url) {
      known.validators = (*mark)->validators;
    }
  }
  FileMatch match = match_file(known, info.validators, info.total_bytes);
  if (match == FileMatch::OtherTag) match = co_await ask_for_known_tag(engine, request, known);
  if (match == FileMatch::Other) {
    fresh.changed = true;
    co_return fresh;
  }
  // Only a known size lets an answer prove where a range's bytes belong.
  if (!known.total || *known.total == 0) co_return fresh;
  co_return Continuation{std::move(known), false, false};
}

// Decides what the run goes on from and on bonding (several adapters, only for a large
// file the server serves in ranges), takes the offered name when the job still has the
// placeholder, and writes the probe's findings into the record. None when the job was
// cancelled meanwhile.
asio::awaitable<CoreResult<std::optional<TransferPlan>>> plan(const Engine& engine, const JobEntryPtr& entry,
                                                              const JobRequest& request, const ResponseInfo& info,
                                                              bool force_reset) {
  using Planned = CoreResult<std::optional<TransferPlan>>;
  const Continuation from = co_await continuation(engine, *entry, request, info, force_reset);
  TransferPlan plan;
  plan.reset = from.reset;
  plan.changed = from.changed;
  plan.mark = ResumeMark{request.url, from.known.validators, request.id};
  plan.served = ServedFile{shared_validators(from.known.validators, info.validators), from.known.total};
  plan.limits = get_metered_limits(engine);
  plan.adapters = co_await bond_adapters_for_download(engine, plan.limits);
  const std::optional<std::uint64_t> total = from.known.total;
  plan.bond = plan.adapters.size() >= 2 && info.accept_ranges && total && *total >= kBondThreshold;

  bool wants_name = false;
  std::string save_path;
  {
    std::lock_guard lock(entry->mutex);
    wants_name = info.filename && (entry->job.filename.empty() || entry->job.filename == kDefaultFileName);
    save_path = entry->job.save_path;
  }
  ProbeOutcome outcome;
  if (wants_name) {
    auto take_name = [engine, entry, info, from, save_path, id = request.id, bond = plan.bond] {
      std::lock_guard naming(engine.naming_mutex());
      const std::filesystem::path current = save_path;
      const std::filesystem::path folder =
          current.has_parent_path() ? current.parent_path() : engine.config().download_dir;
      const ChosenPath chosen = choose_unique_path(engine, folder, sanitize_file_name(*info.filename), id);
      return apply_probe(engine, *entry, info, from, chosen, bond);
    };
    auto named = co_await blocking_call(engine.runtime(), std::move(take_name));
    if (!named) co_return fail(std::move(named).error());
    outcome = *named;
  } else {
    outcome = apply_probe(engine, *entry, info, from, std::nullopt, plan.bond);
  }
  if (outcome == ProbeOutcome::Stop) co_return Planned(std::nullopt);
  co_return Planned(std::move(plan));
}

// Opens the folder and file for a run and resets the stored ranges when they no longer
// describe the file. None when the job was cancelled meanwhile.
asio::awaitable<CoreResult<std::optional<OpenedOutput>>> open_output(const Engine& engine, const JobEntryPtr& entry,
                                                                     bool force_reset) {
  using Opened = CoreResult<std::optional<OpenedOutput>>;
  std::string save_path;
  std::optional<std::uint64_t> total;
  std::uint64_t stored_written = 0;
  std::optional<FileIdentity> known;
  {
    std::lock_guard lock(entry->mutex);
    save_path = entry->job.save_path;
    total = entry->job.total_bytes;
    stored_written = sum_written(entry->job.chunks);
    known = entry->output;
  }
  auto open_file = [entry, save_path, total, stored_written, known, force_reset] {
    // A job removed meanwhile must not get its file back.
    if (entry->cancel.borrow()) return CoreResult<OpenedOutput>(fail(CoreError::cancelled()));
    return open_job_output(save_path, total, stored_written, known, force_reset);
  };
  auto opened = co_await blocking_call(engine.runtime(), std::move(open_file));
  if (!opened) {
    if (opened.error().kind() == CoreError::Kind::Cancelled) co_return Opened(std::nullopt);
    co_return fail(std::move(opened).error());
  }
  {
    std::lock_guard lock(entry->mutex);
    DownloadJob& j = entry->job;
    entry->output = opened->identity;
    if (opened->reset_ranges) {
      for (auto& c : j.chunks) c.written = 0;
      j.downloaded_bytes = 0;
      // Stored before the new file's mark is written, as far as the persister is quick:
      // the old ranges must not outlive the mark that would vouch for them.
      publish_job(engine, j);
    }
    j.links.clear();
  }
  co_return Opened(std::move(*opened));
}

// The links of a bonded run, each with its own bound client; an adapter whose client
// cannot be built is left out.
void set_up_links(const Engine& engine, const TransferPlan& plan, RunTransfers& run) {
  for (const auto& a : plan.adapters) {
    auto client = client_for_adapter(engine, a.ip);
    if (!client) {
      logger("wendrill_core::engine")
          ->warn(with_fields("could not prepare link client", "link", a.name, "error", error_message(client.error())));
      continue;
    }
    auto link = std::make_shared<BondLink>();
    if (a.metered && plan.limits.policy == MeteredPolicy::Cap) link->cap = plan.limits.cap_bytes;
    link->name = a.name;
    link->ip = a.ip;
    link->metered = a.metered;
    run.links.push_back(std::move(link));
    run.link_clients.push_back(std::move(*client));
  }
}

// The ranges still to fetch, the shared transfer state and the links of one run.
RunTransfers set_up_transfers(const Engine& engine, const JobEntryPtr& entry, const JobRequest& request,
                              const TransferPlan& plan, JobFlags& flags, const OpenedOutput& opened) {
  std::vector<ChunkState> ranges;
  bool supports_range = false;
  {
    std::lock_guard lock(entry->mutex);
    ranges = entry->job.chunks;
    supports_range = entry->job.supports_range;
  }
  const std::optional<std::uint64_t> total = plan.served.total;
  const auto pending = static_cast<std::size_t>(
      std::count_if(ranges.begin(), ranges.end(), [](const ChunkState& c) { return !chunk_complete(c); }));
  RunTransfers run;
  // The bonded path needs ranges to hand out; stored ranges of an earlier plan serve.
  run.bonded = plan.bond && ranges.size() >= 2 && supports_range;
  if (run.bonded) set_up_links(engine, plan, run);
  run.per_link = workers_per_link(engine.config().default_chunks, plan.adapters.size());
  run.worker_count = run.bonded ? run.links.size() * run.per_link : std::min(pending, kMaxTransfers);
  run.book = std::make_shared<RangeBook>(std::move(ranges));
  RangeJob job;
  job.url = request.url;
  job.headers = request.headers;
  job.stall_timeout = engine.config().chunk_stall_timeout;
  job.client = engine.client();
  job.file = opened.file;
  job.job_limiter = entry->limiter;
  job.engine_limiter = engine.limiter();
  job.pause = flags.pause;
  job.cancel = flags.cancel;
  job.book = run.book;
  job.max_retries = kChunkRetries;
  job.progress_renews_retries = true;
  job.open_ended = run.book->size() == 1;
  job.served = plan.served;
  if (!run.bonded && !job.open_ended && total && *total > 0) run.book->allow_whole_body(*total);
  run.job = std::make_shared<const RangeJob>(std::move(job));
  return run;
}

// Starts the transfer tasks: range workers over the main client, or each link's workers
// over its own client taking pieces from one queue.
void start_transfers(const Engine& engine, JobEntry& entry, const RunTransfers& run, TransferRun& workers) {
  if (!run.bonded) {
    for (std::size_t w = 0; w < run.worker_count; ++w) workers.start(range_worker(run.book, run.job));
    return;
  }
  for (std::size_t i = 0; i < run.links.size(); ++i) {
    RangeJob job = *run.job;
    job.client = run.link_clients[i];
    job.stall_timeout = std::min(kLinkStallTimeout, engine.config().chunk_stall_timeout);
    job.max_retries = kLinkRetries;
    job.progress_renews_retries = false;
    job.open_ended = false;
    job.link_bytes = std::shared_ptr<std::atomic<std::uint64_t>>(run.links[i], &run.links[i]->bytes);
    LinkWorker worker{std::make_shared<const RangeJob>(std::move(job)), run.links[i]};
    for (std::size_t k = 0; k < run.per_link; ++k) {
      run.links[i]->connections.fetch_add(1);
      workers.start(run_link_worker(worker));
    }
  }
  std::lock_guard lock(entry.mutex);
  entry.job.links = snapshot_links(run.links);
}

// Follows the transfers until the last one ends: folds their progress into the record
// every tick, answers pause and cancel, and looks at the file when a pause ends.
asio::awaitable<Watched> watch(const Engine& engine, JobEntry& entry, RunTransfers& run, TransferRun& workers,
                               JobFlags& flags, FileIdentity identity) {
  TickState ticks;
  {
    std::lock_guard lock(entry.mutex);
    ticks.rate.reset(entry.job.downloaded_bytes, std::chrono::steady_clock::now());
  }
  bool was_paused = flags.pause.borrow();
  bool pause_woke = false;
  for (;;) {
    if (flags.cancel.borrow_and_update()) {
      workers.abort();
      change_status(engine, entry, StatusEvent::CancelSeen, unix_now(),
                    [&](DownloadJob& j) { run.book->fold_into(j); });
      co_return Watched::Cancelled;
    }
    if (run.book->file_changed()) {
      co_await workers.abort_and_join();
      co_return Watched::Changed;
    }
    // The record is matched against the flag on every wake, not only on observed
    // changes: a pause and a resume in quick succession leave it queued.
    // A pause and a resume between two wakes still count as a pause that ended.
    const bool pause_moved = pause_woke || flags.pause.has_changed();
    const bool paused = flags.pause.borrow_and_update();
    change_status(engine, entry, paused ? StatusEvent::PauseSeen : StatusEvent::GoingOnSeen, unix_now());
    if (!paused && (was_paused || pause_moved) && !co_await output_still_ours(engine, entry, identity)) {
      // Deleted, replaced or resized while paused: the transfers would write into a file
      // that is no longer the download's.
      co_await workers.abort_and_join();
      co_return Watched::Restart;
    }
    was_paused = paused;
    if (workers.all_ended()) break;
    if (workers.tick_due()) {
      std::lock_guard lock(entry.mutex);
      run.book->fold_into(entry.job);
      tick(entry.job, ticks, run.links, paused);
      publish_job(engine, entry.job);
    }
    pause_woke = co_await workers.wait(flags.pause, flags.cancel) == RunWake::Pause;
  }
  std::lock_guard lock(entry.mutex);
  run.book->fold_into(entry.job);
  co_return Watched::Ended;
}

// What the ended transfers left: false when the run stopped (an abort or a cancel), the
// first failure in start order, true when the file may be complete.
CoreResult<bool> collect(JobEntry& entry, const RunTransfers& run, const TransferRun& workers) {
  if (workers.aborted()) return false;
  if (auto failure = workers.first_failure_by_worker()) {
    if (failure->kind() == CoreError::Kind::Cancelled) return false;
    return fail(std::move(*failure));
  }
  if (!run.links.empty()) {
    std::lock_guard lock(entry.mutex);
    entry.job.links = snapshot_links(run.links);
  }
  return true;
}

// Writes the mark beside the file this run writes, with the validators of the bytes it
// holds. A file that cannot have a mark resumes as it did without one.
asio::awaitable<void> keep_resume_mark(const Engine& engine, const JobEntryPtr& entry, const ResumeMark& mark) {
  std::string path;
  {
    std::lock_guard lock(entry->mutex);
    path = entry->job.save_path;
  }
  auto write = [entry, path, mark] {
    // A job removed meanwhile must not get a mark back beside its deleted file.
    if (entry->cancel.borrow()) return CoreResult<void>{};
    return write_resume_mark(path, mark);
  };
  auto kept = co_await blocking_call(engine.runtime(), std::move(write));
  if (!kept) {
    logger("wendrill_core::engine")
        ->warn(with_fields("could not keep the resume mark", "error", error_message(kept.error())));
  }
}

asio::awaitable<void> drop_resume_mark(const Engine& engine, JobEntry& entry) {
  std::string path;
  Uuid id;
  {
    std::lock_guard lock(entry.mutex);
    path = entry.job.save_path;
    id = entry.job.id;
  }
  auto drop = [path, id] {
    remove_resume_mark(path, id);
    return CoreResult<void>{};
  };
  (void)co_await blocking_call(engine.runtime(), std::move(drop));
}

void warn_file_changed(const std::string& id) {
  logger("wendrill_core::engine")->warn(with_fields(std::string(kFileChangedText), "id", id));
}

// Ends the run: paused, cancelled, incomplete (paused with a note, or a failure when the
// server takes no ranges) or complete, when the file it was written to is still there,
// and then finished.
asio::awaitable<CoreResult<RunEnd>> finish(const Engine& engine, const JobEntryPtr& entry, FileIdentity identity) {
  bool complete = false;
  {
    std::lock_guard lock(entry->mutex);
    const DownloadJob& j = entry->job;
    complete =
        !entry->cancel.borrow() && !entry->pause.borrow() && !(j.total_bytes && sum_written(j.chunks) < *j.total_bytes);
  }
  if (complete && !co_await output_still_ours(engine, *entry, identity)) co_return RunEnd::Restart;
  if (change_status(engine, *entry, StatusEvent::RunStopped, unix_now())) co_return RunEnd::Done;
  bool short_of_size = false;
  bool ranged = false;
  {
    std::lock_guard lock(entry->mutex);
    DownloadJob& j = entry->job;
    j.downloaded_bytes = sum_written(j.chunks);
    short_of_size = j.total_bytes && j.downloaded_bytes < *j.total_bytes;
    ranged = j.supports_range;
    if (!short_of_size) j.updated_at = unix_now();
  }
  if (short_of_size && !ranged) co_return fail(CoreError::other("connection closed early"));
  if (short_of_size) {
    change_status(engine, *entry, StatusEvent::RunIncomplete, unix_now());
    co_return RunEnd::Done;
  }
  co_await drop_resume_mark(engine, *entry);
  co_await post_process(engine, entry);
  co_return RunEnd::Done;
}

// One run over the file: open it, transfer, finish. Restart when the file was deleted,
// replaced or resized under the job (seen when a pause ends, and before completing); the
// caller then starts it again.
asio::awaitable<CoreResult<RunEnd>> transfer(const Engine& engine, const JobEntryPtr& entry, const JobRequest& request,
                                             const TransferPlan& plan, JobFlags& flags, bool force_reset) {
  auto opened = co_await open_output(engine, entry, force_reset);
  if (!opened) co_return fail(std::move(opened).error());
  if (!*opened) co_return RunEnd::Done;
  const FileIdentity identity = (*opened)->identity;
  co_await keep_resume_mark(engine, entry, plan.mark);
  RunTransfers run = set_up_transfers(engine, entry, request, plan, flags, **opened);
  if (entry->cancel.borrow()) co_return RunEnd::Done;
  TransferRun workers(engine, std::string(kTransferTaskFailed));
  start_transfers(engine, *entry, run, workers);
  const Watched watched = co_await watch(engine, *entry, run, workers, flags, identity);
  if (watched == Watched::Cancelled) co_return RunEnd::Done;
  if (watched == Watched::Restart) co_return RunEnd::Restart;
  // The last transfer may have seen the change just before it ended.
  if (watched == Watched::Changed || run.book->file_changed()) co_return RunEnd::Changed;
  auto collected = collect(*entry, run, workers);
  if (!collected) co_return fail(std::move(collected).error());
  if (!*collected) co_return RunEnd::Done;
  co_return co_await finish(engine, entry, identity);
}

}  // namespace

asio::awaitable<CoreResult<void>> download_job(Engine engine, JobEntryPtr entry) {
  JobFlags flags(*entry);
  auto permit = co_await take_slot(engine, flags);
  if (!permit) co_return fail(std::move(permit).error());
  if (!*permit) co_return CoreResult<void>{};

  auto request = co_await connect_job(engine, *entry);
  if (!request) co_return fail(std::move(request).error());
  if (request->kind == JobKind::Hls) co_return co_await download_stream(engine, entry);

  // Once more from a fresh start of the file whenever the file turns out to have been
  // deleted, replaced or resized under the job, or the server now has another file; after
  // an answer from another file, probed again first, for the new file's size and
  // validators. A file that keeps changing ends the job instead of being fetched forever.
  bool force_reset = false;
  for (std::uint32_t changes = 0;; ++changes) {
    auto probed = co_await probe_unless_stopped(engine, *request, flags);
    if (!probed) co_return CoreResult<void>{};
    if (!*probed) co_return fail(std::move(*probed).error());
    const ResponseInfo info = std::move(**probed);
    if (is_playlist(info)) {
      {
        std::lock_guard lock(entry->mutex);
        entry->job.kind = JobKind::Hls;
      }
      co_return co_await download_stream(engine, entry);
    }

    auto planned = co_await plan(engine, entry, *request, info, force_reset);
    if (!planned) co_return fail(std::move(planned).error());
    if (!*planned) co_return CoreResult<void>{};

    if (changes == 0 && (*planned)->changed) warn_file_changed(request->id.to_string());
    force_reset = (*planned)->reset;
    RunEnd end = RunEnd::Done;
    for (;;) {
      auto ran = co_await transfer(engine, entry, *request, **planned, flags, force_reset);
      if (!ran) co_return fail(std::move(ran).error());
      end = *ran;
      if (end != RunEnd::Restart) break;
      force_reset = true;
    }
    if (end == RunEnd::Done) co_return CoreResult<void>{};
    if (changes + 1 >= kMaxFileChanges) co_return fail(CoreError::other(std::string(kFileKeepsChangingText)));
    warn_file_changed(request->id.to_string());
    force_reset = true;
  }
}

asio::awaitable<void> run_job(Engine engine, JobEntryPtr entry) {
  for (;;) {
    auto r = co_await download_job(engine, entry);
    if (!r) change_status(engine, *entry, StatusChange::failed(std::move(r).error()), unix_now());
    std::lock_guard task_lock(entry->task_mutex);
    bool again = false;
    {
      std::lock_guard lock(entry->mutex);
      again = entry->job.status == JobStatus::Queued && !entry->pause.borrow() && !entry->cancel.borrow();
    }
    if (!again) {
      entry->task_running = false;
      co_return;
    }
  }
}

}  // namespace wendrill_core
