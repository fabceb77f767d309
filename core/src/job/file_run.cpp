#include "job/file_run.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "transfer/chunk_download.h"
#include "transfer/chunk_plan.h"
#include "transfer/connection_cap.h"
#include "engine/job_naming.h"
#include "engine/job_output.h"
#include "engine/job_status.h"
#include "transfer/link_bonding.h"
#include "engine/output_file.h"
#include "transfer/range_book.h"
#include "transfer/run_monitor.h"
#include "transfer/speed_window.h"
#include "transfer/transfer_run.h"
#include "post/post_process.h"
#include "runtime/blocking_call.h"

namespace wendrill_core {

namespace asio = boost::asio;

std::uint64_t sum_written(const std::vector<ChunkState>& chunks) {
  std::uint64_t sum = 0;
  for (const auto& c : chunks) sum += c.written;
  return sum;
}

namespace {

constexpr std::size_t kMaxTransfers = 32;
constexpr std::uint32_t kChunkRetries = 8;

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

RunResult run_ended(RunEnd end) {
  RunResult r;
  r.end = end;
  return r;
}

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

// Whether the file at the job's path is still the one this run writes, with the length
// the ranges imply; settled first (engine/output_file.h), on the blocking pool. A copy
// made in place of a second name is the job's file from now on, and the record says so.
asio::awaitable<bool> file_still_ours(const Engine& engine, const JobEntryPtr& entry,
                                      const std::shared_ptr<OutputFile>& file) {
  std::uint64_t size = 0;
  bool check_size = true;
  {
    std::lock_guard lock(entry->mutex);
    if (entry->job.total_bytes && *entry->job.total_bytes > 0) {
      size = *entry->job.total_bytes;
    } else {
      size = sum_written(entry->job.chunks);
      // An open-ended range of unknown size may still be growing the file.
      check_size = false;
    }
  }
  auto look = [file, size, check_size]() -> CoreResult<std::optional<FileIdentity>> {
    auto at = file->settle();
    if (!at) return fail(std::move(at).error());
    if (*at == OutputFile::AtPath::Lost) return std::optional<FileIdentity>();
    auto length = file->length();
    if (!length) return fail(std::move(length).error());
    // A file its folder could not grow ahead reaches its size with the last write.
    const bool fits = !check_size ? *length >= size : *length == size || (!file->grown() && *length <= size);
    if (!fits) return std::optional<FileIdentity>();
    auto identity = file->identity();
    if (!identity) return fail(std::move(identity).error());
    return std::optional<FileIdentity>(*identity);
  };
  auto seen = co_await blocking_call(engine.runtime(), std::move(look));
  if (!seen || !*seen) co_return false;
  bool moved = false;
  {
    std::lock_guard lock(entry->mutex);
    moved = entry->job.output != **seen;
    entry->job.output = **seen;
  }
  if (moved) {
    auto save = [engine, entry] { return JobServices(engine).save_record_now(entry); };
    (void)co_await blocking_call(engine.runtime(), std::move(save));
  }
  co_return true;
}

// What the run monitor shows of a file: the time left from the bytes still missing, and
// each link's figures; once a pause ends, it looks at the file.
class FilePath final : public RunPath {
 public:
  FilePath(const Engine& engine, JobEntryPtr entry, const RunTransfers& run, std::shared_ptr<OutputFile> file)
      : engine_(engine), entry_(std::move(entry)), run_(run), file_(std::move(file)) {}

  void fold(DownloadJob& j) override { run_.book->fold_into(j); }

  void show(DownloadJob& j, ProgressRate& rate, const ProgressRate::Reading& reading, bool paused,
            ProgressRate::Clock::time_point now) override {
    const std::vector<BondLinkPtr>& links = run_.links;
    if (!links.empty()) {
      link_speeds_.resize(links.size());
      j.links.clear();
      for (std::size_t i = 0; i < links.size(); ++i) {
        const std::uint64_t bytes = links[i]->bytes.load();
        std::uint64_t speed = 0;
        if (paused) {
          link_speeds_[i].reset(bytes, now);
        } else {
          speed = link_speeds_[i].sample(bytes, now);
        }
        j.links.push_back(snapshot_link(*links[i], speed));
      }
    }
    if (j.total_bytes) {
      const std::uint64_t left = *j.total_bytes > j.downloaded_bytes ? *j.total_bytes - j.downloaded_bytes : 0;
      j.eta_secs = rate.time_left(static_cast<double>(left), reading, now);
    }
  }

  asio::awaitable<bool> output_still_ours() override { co_return co_await file_still_ours(engine_, entry_, file_); }
  void transfers_held() override { file_->hold(); }

 private:
  const Engine& engine_;
  JobEntryPtr entry_;
  const RunTransfers& run_;
  std::shared_ptr<OutputFile> file_;
  std::vector<SpeedWindow> link_speeds_;  // one per link, in link order
};

// A job's task takes at most this many new names, then fails naming its path.
constexpr std::uint32_t kMaxNewNames = 3;

// What the run found at the job's path: its own file, or something else that took it.
using OutputOpen = CoreResult<std::optional<OpenedOutput>>;

// The name new names are made from: `name` without the " (n)" an earlier new name gave
// its stem, so that they never nest ("s (1) (1).bin").
std::string own_name(const std::string& name) {
  std::string stem;
  std::string ext;
  split_file_name(name, stem, ext);
  const auto open = stem.rfind(" (");
  if (open == std::string::npos || open == 0 || stem.back() != ')' || stem.size() < open + 4) return name;
  const std::string_view digits(stem.data() + open + 2, stem.size() - open - 3);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return name;
  return stem.substr(0, open) + ext;
}

// Leaves the job's path to what is there (not the job's, left as it is) and takes the next
// free name in its folder, as a new download does for a name in use, made from the job's
// own name; the bytes held went with the file they were written to, so the ranges start
// again. Io naming the path once the task took its last new name.
CoreResult<void> take_another_name(const Engine& engine, const JobEntryPtr& entry, std::uint32_t& new_names) {
  const auto naming = engine.lock_naming();
  std::filesystem::path old;
  std::string name;
  Uuid id;
  {
    std::lock_guard lock(entry->mutex);
    old = entry->job.save_path;
    name = entry->job.filename;
    id = entry->job.id;
  }
  if (name.empty()) name = old.filename().string();
  if (new_names >= kMaxNewNames) {
    return fail(CoreError::io(old.string() + " is not a file this download made, nor were the files at the " +
                              std::to_string(kMaxNewNames) + " names it took since; they are left as they are"));
  }
  const ChosenPath chosen = choose_unique_path(engine, old.parent_path(), own_name(name), id);
  ++new_names;
  remove_resume_mark(old, id);
  logger("wendrill_core::engine")
      ->warn(with_fields("a file this download did not make is at its path; it goes on under another name", "path",
                         old.string(), "to", chosen.save_path));
  std::lock_guard lock(entry->mutex);
  DownloadJob& j = entry->job;
  j.filename = chosen.filename;
  j.save_path = chosen.save_path;
  j.output.reset();
  for (auto& c : j.chunks) c.written = 0;
  j.downloaded_bytes = 0;
  publish_job(engine, *entry);
  return {};
}

// Opens the folder and file for a run and resets the stored ranges when they no longer
// describe the file; a path taken by a file the job did not make gets another name. A
// file made now has its identity saved with the record before any byte goes into it.
// None when the job was cancelled meanwhile.
asio::awaitable<CoreResult<std::optional<OpenedOutput>>> open_output(const Engine& engine, const JobEntryPtr& entry,
                                                                     bool force_reset, std::uint32_t& new_names) {
  using Opened = CoreResult<std::optional<OpenedOutput>>;
  for (;;) {
    std::string save_path;
    std::optional<std::uint64_t> total;
    std::uint64_t stored_written = 0;
    std::optional<FileIdentity> known;
    {
      std::lock_guard lock(entry->mutex);
      save_path = entry->job.save_path;
      total = entry->job.total_bytes;
      stored_written = sum_written(entry->job.chunks);
      known = entry->job.output;
    }
    const std::string tag = entry->job.id.to_string();
    auto open_file = [entry, save_path, total, stored_written, known, tag, force_reset]() -> OutputOpen {
      // A job removed meanwhile must not get its file back.
      if (entry->cancel.borrow()) return fail(CoreError::cancelled());
      return open_job_output(save_path, total, stored_written, known, tag, force_reset);
    };
    auto opened = co_await blocking_call(engine.runtime(), std::move(open_file));
    if (!opened) {
      if (opened.error().kind() == CoreError::Kind::Cancelled) co_return Opened(std::nullopt);
      co_return fail(std::move(opened).error());
    }
    if (!*opened) {
      auto rename = [engine, entry, &new_names] { return take_another_name(engine, entry, new_names); };
      auto renamed = co_await blocking_call(engine.runtime(), std::move(rename));
      if (!renamed) co_return fail(std::move(renamed).error());
      force_reset = true;
      continue;
    }
    {
      std::lock_guard lock(entry->mutex);
      DownloadJob& j = entry->job;
      j.output = (*opened)->identity;
      if ((*opened)->reset_ranges) {
        for (auto& c : j.chunks) c.written = 0;
        j.downloaded_bytes = 0;
      }
      if ((*opened)->reset_ranges || (*opened)->made) publish_job(engine, *entry);
      j.links.clear();
    }
    if ((*opened)->made || (*opened)->reset_ranges) {
      // Stored before the first byte and the new mark: after a kill, the file at the path
      // is this one only when it has this identity, and the old ranges never outlive the
      // mark that would vouch for them.
      auto save = [engine, entry] { return JobServices(engine).save_record_now(entry); };
      (void)co_await blocking_call(engine.runtime(), std::move(save));
    }
    co_return Opened(std::move(**opened));
  }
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
  run.per_link = workers_per_link(get_new_job_defaults(engine).default_chunks, plan.adapters.size());
  run.worker_count = run.bonded ? run.links.size() * run.per_link : std::min(pending, kMaxTransfers);
  const std::vector<ChunkState> ranges_at_start = ranges;
  run.book = std::make_shared<RangeBook>(std::move(ranges));
  RangeJob job;
  job.url = request.link;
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
  job.cap = ConnectionCap::make(std::max<std::size_t>(run.worker_count, 1));
  if (!run.bonded && !job.open_ended && total && *total > 0) run.book->allow_whole_body(*total);
  // The probe's answer starts at the first byte: the range there takes it when it is the
  // first one claimed; otherwise it goes now, and its connection with it.
  const bool first_pending = !run.bonded && !ranges_at_start.empty() && ranges_at_start.front().start == 0 &&
                             ranges_at_start.front().written == 0 && !chunk_complete(ranges_at_start.front());
  if (plan.first_answer && first_pending) {
    job.first_answer = plan.first_answer;
  } else if (plan.first_answer) {
    (void)plan.first_answer->take();
  }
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
    // Each link reaches the server from an address of its own, which the server caps apart.
    job.cap = ConnectionCap::make(std::max<std::size_t>(run.per_link, 1));
    LinkWorker worker{std::make_shared<const RangeJob>(std::move(job)), run.links[i]};
    for (std::size_t k = 0; k < run.per_link; ++k) {
      run.links[i]->connections.fetch_add(1);
      workers.start(run_link_worker(worker));
    }
  }
  std::lock_guard lock(entry.mutex);
  entry.job.links = snapshot_links(run.links);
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

// Ends the run: paused, cancelled, incomplete (paused with a note, or a failure when the
// server takes no ranges) or complete, when the file it was written to is still there,
// and then finished.
asio::awaitable<CoreResult<RunEnd>> finish(const Engine& engine, const JobEntryPtr& entry,
                                           const std::shared_ptr<OutputFile>& file) {
  bool complete = false;
  {
    std::lock_guard lock(entry->mutex);
    const DownloadJob& j = entry->job;
    complete =
        !entry->cancel.borrow() && !entry->pause.borrow() && !(j.total_bytes && sum_written(j.chunks) < *j.total_bytes);
  }
  if (complete && !co_await file_still_ours(engine, entry, file)) co_return RunEnd::Restart;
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

}  // namespace

asio::awaitable<CoreResult<RunResult>> run_file(const Engine& engine, const JobEntryPtr& entry,
                                                const JobRequest& request, const TransferPlan& plan, JobFlags& flags,
                                                bool force_reset, std::uint32_t& new_names) {
  auto opened = co_await open_output(engine, entry, force_reset, new_names);
  if (!opened) co_return fail(std::move(opened).error());
  if (!*opened) co_return RunResult{};
  const std::shared_ptr<OutputFile> file = (*opened)->file;
  co_await keep_resume_mark(engine, entry, plan.mark);
  RunTransfers run = set_up_transfers(engine, entry, request, plan, flags, **opened);
  if (entry->cancel.borrow()) co_return RunResult{};
  // Lent to the entry while the run lasts, however it ends.
  struct LentBook {
    JobEntry& entry;
    LentBook(JobEntry& e, std::shared_ptr<const RangeBook> book) : entry(e) {
      std::lock_guard lock(entry.mutex);
      entry.run_book = std::move(book);
    }
    ~LentBook() {
      std::lock_guard lock(entry.mutex);
      entry.run_book.reset();
    }
  } lent(*entry, run.book);
  TransferRun workers(engine, std::string(kTransferTaskFailed));
  start_transfers(engine, *entry, run, workers);
  FilePath path(engine, entry, run, file);
  RunOutcome outcome = co_await follow_run(engine, *entry, workers, *run.book, path, OnFailure::LetEveryWorkerEnd,
                                           flags.pause, flags.cancel);
  switch (outcome.end) {
    case RunOutcome::End::Stopped: co_return RunResult{};
    case RunOutcome::End::OutputReplaced: co_return run_ended(RunEnd::Restart);
    case RunOutcome::End::Changed: {
      RunResult changed = run_ended(RunEnd::Changed);
      changed.change = run.book->change_seen();
      changed.total_seen = run.book->total_seen();
      co_return changed;
    }
    case RunOutcome::End::Failed:
      // A write that found the path no longer the job's: the file goes on as after a swap.
      if (file->lost()) co_return run_ended(RunEnd::Restart);
      co_return fail(std::move(*outcome.failure));
    case RunOutcome::End::Whole: break;
  }
  if (!run.links.empty()) {
    std::lock_guard lock(entry->mutex);
    entry->job.links = snapshot_links(run.links);
  }
  auto finished = co_await finish(engine, entry, file);
  if (!finished) co_return fail(std::move(finished).error());
  co_return run_ended(*finished);
}

}  // namespace wendrill_core
