#include "job/job_task.h"

#include <algorithm>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "transfer/chunk_download.h"
#include "transfer/chunk_plan.h"
#include "engine/file_naming.h"
#include "engine/folder_rules.h"
#include "engine/job_naming.h"
#include "engine/job_status.h"
#include "transfer/link_bonding.h"
#include "engine/link_probe.h"
#include "transfer/pause_wait.h"
#include "engine/resume_mark.h"
#include "transfer/served_file.h"
#include "hls/hls_download.h"
#include "job/file_run.h"
#include "post/post_process.h"
#include "runtime/blocking_call.h"
#include "runtime/task.h"

namespace wendrill_core {

namespace asio = boost::asio;

namespace {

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
  // Nodes behind a balancer tag the file each their own way: ranges ask by the date,
  // while the record keeps the ETag first met.
  bool by_date = false;
};

enum class ProbeOutcome { Download, Stop };

// Writes the probe's findings (and the offered name, when one was chosen) into the
// record, with the size and validators of the file the run goes on from; plans ranges
// when none fit, and marks the job downloading unless a pause or a cancel arrived
// meanwhile.
ProbeOutcome apply_probe(const Engine& engine, JobEntry& entry, const ResponseInfo& info, const Continuation& from,
                         const std::optional<ChosenPath>& chosen, bool bond, bool one_range) {
  auto findings = [&](DownloadJob& j) {
    if (chosen) {
      j.filename = chosen->filename;
      j.save_path = chosen->save_path;
      j.output.reset();
    }
    j.total_bytes = from.known.total;
    j.supports_range = info.accept_ranges;
    j.content_type = info.content_type;
    j.served = from.known;
    if (from.reset) {
      for (auto& c : j.chunks) c.written = 0;
      j.downloaded_bytes = 0;
    }
    if (!ranges_fit(j.chunks, j.total_bytes) || (one_range && j.chunks.size() != 1)) {
      j.chunks = bond ? plan_bond_pieces(j.total_bytes.value_or(0))
                      : plan_chunks(j.total_bytes, one_range ? 1 : j.chunk_count, info.accept_ranges);
      j.chunk_count = static_cast<std::uint32_t>(j.chunks.size());
      j.downloaded_bytes = 0;
    }
  };
  // Not applied once the job is cancelled: the run ends there.
  const bool going = change_status(engine, entry, StatusEvent::Downloading, unix_now(), findings);
  return going ? ProbeOutcome::Download : ProbeOutcome::Stop;
}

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
  auto permit = co_await engine.acquire_download_slot();
  if (!permit) co_return fail(CoreError::other("semaphore closed"));
  if (flags.pause.borrow() || flags.cancel.borrow()) co_return Taken(std::nullopt);
  co_return Taken(std::move(permit));
}

// The probe of the job's link, each request waiting at most the stall time for its
// answer. None when the job is paused or cancelled first: the probe's requests end with
// it (their connections closed), and so does the run, which gives its slot back.
asio::awaitable<std::optional<CoreResult<LinkProbe>>> probe_unless_stopped(const Engine& engine,
                                                                           const JobRequest& request, JobFlags& flags,
                                                                           bool ask_head) {
  using namespace asio::experimental::awaitable_operators;
  auto probing =
      probe_link(engine.client(), request.link, request.headers, engine.config().chunk_stall_timeout, ask_head);
  auto stopping = wait_until_stopped(flags.pause, flags.cancel);
  auto raced = co_await (std::move(probing) || std::move(stopping));
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// Marks the job connecting and reads what it asks for.
asio::awaitable<CoreResult<JobRequest>> connect_job(const Engine& engine, JobEntry& entry) {
  JobRequest request;
  std::filesystem::path save_folder;
  request.link = [&] {
    std::lock_guard lock(entry.mutex);
    return request_link(entry);
  }();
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
// bytes each their own way; the dates then vouch for them. Never the known tag again: the
// file changed, keeping its date and size.
asio::awaitable<FileMatch> ask_for_known_tag(const Engine& engine, const JobRequest& request, const ServedFile& known) {
  for (int asks = 1; asks < kTagProbes; ++asks) {
    auto again =
        co_await probe_link(engine.client(), request.link, request.headers, engine.config().chunk_stall_timeout);
    if (!again) co_return FileMatch::Other;
    const FileMatch m = match_file(known, again->info.validators, again->info.total_bytes);
    if (m == FileMatch::Same) co_return FileMatch::Same;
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
  bool by_date = false;
  if (match == FileMatch::OtherTag) {
    match = co_await ask_for_known_tag(engine, request, known);
    by_date = true;
  }
  if (match == FileMatch::Other) {
    fresh.changed = true;
    co_return fresh;
  }
  // Only a known size lets an answer prove where a range's bytes belong.
  if (!known.total || *known.total == 0) co_return fresh;
  co_return Continuation{std::move(known), false, false, by_date};
}

// Decides what the run goes on from and on bonding (several adapters, only for a large
// file the server serves in ranges), takes the offered name when the job still has the
// placeholder, and writes the probe's findings into the record. None when the job was
// cancelled meanwhile.
// `one_connection`: the server names the file by a new ETag on every answer, so no two
// answers can be proved to hold the same file; it comes whole over one connection from
// its first byte, compared by size and date alone.
asio::awaitable<CoreResult<std::optional<TransferPlan>>> plan(const Engine& engine, const JobEntryPtr& entry,
                                                              const JobRequest& request, LinkProbe& probe,
                                                              bool force_reset, bool one_connection) {
  using Planned = CoreResult<std::optional<TransferPlan>>;
  const ResponseInfo& info = probe.info;
  const Continuation from = co_await continuation(engine, *entry, request, info, force_reset || one_connection);
  TransferPlan plan;
  plan.reset = from.reset;
  plan.changed = from.changed;
  plan.mark = ResumeMark{request.url, from.known.validators, request.id};
  plan.served = ServedFile{shared_validators(from.known.validators, info.validators), from.known.total};
  if (from.by_date || one_connection) plan.served.validators.etag.reset();
  if (probe.answer) plan.first_answer = std::make_shared<HandedAnswer>(std::move(*probe.answer));
  probe.answer.reset();
  plan.limits = get_metered_limits(engine);
  plan.adapters = co_await bond_adapters_for_download(engine, plan.limits);
  const std::optional<std::uint64_t> total = from.known.total;
  plan.bond = !one_connection && plan.adapters.size() >= 2 && info.accept_ranges && total && *total >= kBondThreshold;

  bool wants_name = false;
  std::string save_path;
  {
    std::lock_guard lock(entry->mutex);
    wants_name = info.filename && (entry->job.filename.empty() || is_placeholder_name(entry->job.filename));
    save_path = entry->job.save_path;
  }
  ProbeOutcome outcome;
  if (wants_name) {
    auto take_name = [engine, entry, info, from, save_path, id = request.id, bond = plan.bond, one_connection] {
      const auto naming = engine.lock_naming();
      const std::filesystem::path current = save_path;
      const std::filesystem::path folder =
          current.has_parent_path() ? current.parent_path() : get_new_job_defaults(engine).download_dir;
      const ChosenPath chosen = choose_unique_path(engine, folder, sanitize_file_name(*info.filename), id);
      return apply_probe(engine, *entry, info, from, chosen, bond, one_connection);
    };
    auto named = co_await blocking_call(engine.runtime(), std::move(take_name));
    if (!named) co_return fail(std::move(named).error());
    outcome = *named;
  } else {
    outcome = apply_probe(engine, *entry, info, from, std::nullopt, plan.bond, one_connection);
  }
  if (outcome == ProbeOutcome::Stop) co_return Planned(std::nullopt);
  co_return Planned(std::move(plan));
}

void warn_file_changed(const std::string& id) {
  logger("wendrill_core::engine")->warn(with_fields(std::string(kFileChangedText), "id", id));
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
  // A HEAD that gives another size than every range of the last run agreed on, even after
  // the file was started again, is not taken: the GET's size is. Answers that named the file
  // by a new ETag alone in two runs running tell a server that tags every answer anew: the
  // file then comes over one connection from its first byte.
  bool ask_head = true;
  bool one_connection = false;
  bool tag_changed = false;
  std::optional<std::uint64_t> ranges_total;
  std::uint32_t new_names = 0;  // taken for paths that files the job did not make took
  for (std::uint32_t changes = 0;; ++changes) {
    auto probed = co_await probe_unless_stopped(engine, *request, flags, ask_head);
    if (!probed) co_return CoreResult<void>{};
    if (!*probed) co_return fail(std::move(*probed).error());
    if ((*probed)->from_head && ranges_total && (*probed)->info.total_bytes != ranges_total) {
      ask_head = false;
      logger("wendrill_core::engine")
          ->warn(with_fields("the HEAD's answer gives another size than every range; the size they agree on is taken",
                             "id", request->id.to_string(), "size", *ranges_total));
      probed = co_await probe_unless_stopped(engine, *request, flags, ask_head);
      if (!probed) co_return CoreResult<void>{};
      if (!*probed) co_return fail(std::move(*probed).error());
    }
    LinkProbe probe = std::move(**probed);
    if (is_playlist(probe.info)) {
      {
        std::lock_guard lock(entry->mutex);
        entry->job.kind = JobKind::Hls;
      }
      co_return co_await download_stream(engine, entry);
    }

    auto planned = co_await plan(engine, entry, *request, probe, force_reset, one_connection);
    if (!planned) co_return fail(std::move(planned).error());
    if (!*planned) co_return CoreResult<void>{};

    if (changes == 0 && (*planned)->changed) warn_file_changed(request->id.to_string());
    force_reset = (*planned)->reset;
    RunResult ran_to{};
    for (;;) {
      auto ran = co_await run_file(engine, entry, *request, **planned, flags, force_reset, new_names);
      if (!ran) co_return fail(std::move(ran).error());
      ran_to = *ran;
      if (ran_to.end != RunEnd::Restart) break;
      force_reset = true;
    }
    if (ran_to.end == RunEnd::Done) co_return CoreResult<void>{};
    if (changes + 1 >= kMaxFileChanges) co_return fail(CoreError::other(std::string(kFileKeepsChangingText)));
    ranges_total = ran_to.change == FileChange::Size ? ran_to.total_seen : std::nullopt;
    if (ran_to.change == FileChange::Tag && tag_changed && !one_connection) {
      one_connection = true;
      logger("wendrill_core::engine")
          ->warn(with_fields("the server names the file by a new ETag on every answer; it is fetched over one "
                             "connection from its first byte",
                             "id", request->id.to_string()));
    } else {
      warn_file_changed(request->id.to_string());
    }
    tag_changed = ran_to.change == FileChange::Tag;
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
      // A finished job keeps no handle to a task that has ended: nothing is left to stop.
      entry->task.reset();
      co_return;
    }
  }
}

}  // namespace wendrill_core
