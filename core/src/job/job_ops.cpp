#include "job/job_ops.h"
#include "job/job_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include "base/ascii.h"
#include "base/white_space.h"
#include "runtime/blocking_call.h"
#include "engine/folder_rules.h"
#include "engine/job_naming.h"
#include "engine/job_status.h"
#include "engine/resume_mark.h"
#include "job/job_task.h"
#include "engine/output_file.h"
#include "transfer/range_book.h"
#include "http/header_check.h"
#include "http/link_password.h"
#include "http/url.h"
#include "runtime/task.h"
#include "engine/file_naming.h"

namespace wendrill_core {

namespace asio = boost::asio;

// The one writer of the engine's registry (see engine.h).
class JobRegistration {
 public:
  static bool insert(const Engine& engine, const Uuid& id, JobEntryPtr entry) {
    return engine.writable_jobs().insert(id, std::move(entry));
  }
  static JobEntryPtr remove(const Engine& engine, const Uuid& id) { return engine.writable_jobs().remove(id); }
};

namespace {

// A new job's record as the request asks, before its path is chosen; `request`'s headers,
// page and checksum move into it.
DownloadJob new_job_record(NewDownload& request, const Url& url, const NewJobDefaults& defaults, std::string link,
                           std::int64_t now) {
  std::uint32_t chunk_count = request.chunks.value_or(defaults.default_chunks);
  if (chunk_count == 0) chunk_count = 1;
  if (chunk_count > 32) chunk_count = 32;
  const JobKind kind = request.kind.value_or(path_names_a_playlist(url.path()) ? JobKind::Hls : JobKind::File);

  DownloadJob job;
  job.id = Uuid::new_v4();
  job.url = std::move(link);
  job.total_bytes = std::nullopt;
  job.downloaded_bytes = 0;
  job.chunk_count = chunk_count;
  std::optional<std::int64_t> no_pause;
  apply_status_event(job, no_pause, StatusEvent::Queued, StatusFlags{}, now);
  job.speed_limit_bps = request.speed_limit_bps;
  job.supports_range = false;
  job.auto_delete_after_secs = request.auto_delete_after_secs;
  job.created_at = now;
  job.kind = kind;
  job.headers = std::move(request.headers);
  job.page_url = std::move(request.page_url);
  if (request.expected_checksum && !is_blank(*request.expected_checksum)) {
    job.expected_checksum = std::move(request.expected_checksum);
  }
  job.auto_sort = request.auto_sort;
  job.segments_total = 0;
  job.segments_done = 0;
  return job;
}

}  // namespace

asio::awaitable<CoreResult<DownloadJob>> register_new_job(Engine engine, NewDownload request) {
  auto parsed = Url::parse(request.url);
  if (!parsed) co_return fail(std::move(parsed).error());
  const Url url = std::move(*parsed);
  auto allowed = check_request_headers(request.headers);
  if (!allowed) co_return fail(std::move(allowed).error());
  const std::int64_t now = unix_now();
  const NewJobDefaults defaults = get_new_job_defaults(engine);
  const std::filesystem::path given_folder =
      request.save_dir ? std::filesystem::path(*request.save_dir) : defaults.download_dir;

  // Lambdas are named before they are awaited: GCC 12 destroys the captures of a lambda
  // temporary in a co_await expression twice.
  // The folder is kept as the path it really is now (a link the user made, such as a
  // download folder on another disk, is followed once, here); every later open goes along
  // that path without following links, so a folder swapped for a link is never entered.
  auto make_folder = [given_folder]() -> CoreResult<std::filesystem::path> {
    if (auto allowed = check_not_hidden(given_folder); !allowed) return fail(std::move(allowed).error());
    if (auto made = create_folders(given_folder); !made) return fail(std::move(made).error());
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(given_folder, ec);
    if (ec) return fail(CoreError::io("cannot open " + given_folder.string() + ": " + ec.message()));
    if (auto allowed = check_not_hidden(real); !allowed) return fail(std::move(allowed).error());
    return real;
  };
  auto made = co_await blocking_call(engine.runtime(), std::move(make_folder));
  if (!made) co_return fail(std::move(made).error());
  const std::filesystem::path folder = std::move(*made);

  std::string name = (request.filename && !is_blank(*request.filename)) ? *request.filename : file_name_from_url(url);
  name = sanitize_file_name(name);

  // The password goes into the entry (and the vault), never into the record.
  SplitLink link = split_link_password(url.str());
  DownloadJob job = new_job_record(request, url, defaults, std::move(link.shown), now);

  // Choosing the path and registering the job happen under one naming lock, so a
  // second job created meanwhile sees this one's path as taken.
  auto register_job = [engine, folder, name, job = std::move(job), password = std::move(link.password)]() mutable {
    if (password && engine.config().secrets) engine.config().secrets->keep(job.id, *password);
    const auto naming = engine.lock_naming();
    ChosenPath chosen = choose_unique_path(engine, folder, name, std::nullopt);
    job.filename = std::move(chosen.filename);
    job.save_path = std::move(chosen.save_path);
    const Uuid id = job.id;
    auto e = std::make_shared<JobEntry>(std::move(job), false);
    {
      std::lock_guard lock(e->mutex);
      e->link_password = std::move(password);
    }
    JobRegistration::insert(engine, id, e);
    return e;
  };
  auto entry = co_await blocking_call(engine.runtime(), std::move(register_job));
  if (!entry) co_return fail(std::move(entry).error());
  std::lock_guard lock((*entry)->mutex);
  co_return (*entry)->job;
}

CoreResult<DownloadJob> start_new_job(const Engine& engine, const Uuid& id) {
  auto e = find_job_entry(engine, id);
  if (!e) return fail(std::move(e).error());
  DownloadJob copy = change_job(engine, **e, [](DownloadJob&) {});
  // A resume while the job waited to start may have given it its task already.
  bool start = false;
  {
    std::lock_guard lock((*e)->task_mutex);
    start = !(*e)->task_running;
  }
  if (start) spawn_job_task(engine, *e);
  return copy;
}

asio::awaitable<CoreResult<DownloadJob>> create_job(Engine engine, NewDownload request) {
  auto registered = co_await register_new_job(engine, std::move(request));
  if (!registered) co_return fail(std::move(registered).error());
  co_return start_new_job(engine, registered->id);
}

void restore_job(const Engine& engine, DownloadJob job) {
  if (engine.jobs().contains(job.id)) return;
  const bool paused = job.status == JobStatus::Queued || job.status == JobStatus::Paused;
  const bool active = is_active(job.status);
  const Uuid id = job.id;
  // A row written before links went without their passwords still holds one: it moves to
  // the vault, and the record shows the link without it.
  SplitLink link = split_link_password(job.url);
  job.url = std::move(link.shown);
  if (const auto& vault = engine.config().secrets) {
    if (link.password) {
      vault->keep(id, *link.password);
    } else if (link.user) {
      link.password = vault->find(id);
    }
  }
  auto entry = std::make_shared<JobEntry>(std::move(job), paused);
  {
    std::lock_guard lock(entry->mutex);
    entry->link_password = std::move(link.password);
  }
  if (!JobRegistration::insert(engine, id, entry)) return;
  if (active) spawn_job_task(engine, entry);
}

void spawn_job_task(const Engine& engine, const JobEntryPtr& entry) {
  // The new task may start on this very thread before spawn returns, so the task lock is
  // not held across it; the generation keeps a late store from replacing a newer handle.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(entry->task_mutex);
    entry->task_running = true;
    generation = ++entry->task_generation;
  }
  auto handle = spawn_engine_task(engine, run_job(engine, entry));
  std::lock_guard lock(entry->task_mutex);
  // A task that has ended already dropped its handle; it is not stored back.
  if (entry->task_generation == generation && entry->task_running) entry->task = std::move(handle);
}

CoreResult<DownloadJob> pause_job(const Engine& engine, const Uuid& id) {
  auto e = find_job_entry(engine, id);
  if (!e) return fail(std::move(e).error());
  JobEntry& entry = **e;
  entry.pause.send(true);
  // The transfers stop within the block in hand, so the paused record carries their bytes.
  return ask_status(engine, entry, StatusEvent::PauseAsked, unix_now(), [&](DownloadJob& j) {
    if (entry.run_book) entry.run_book->fold_into(j);
  });
}

namespace {

// A resume (ResumeAsked, or LinkRefreshed with `with` writing the fresh link) in one
// change, and the job's task started again unless it still runs.
CoreResult<DownloadJob> resume(const Engine& engine, const Uuid& id, StatusEvent event,
                               json::FunctionRef<void(DownloadJob&)> with) {
  auto e = find_job_entry(engine, id);
  if (!e) return fail(std::move(e).error());
  JobEntry& entry = **e;
  JobStatus old;
  {
    std::lock_guard lock(entry.mutex);
    old = entry.job.status;
  }
  DownloadJob copy = ask_status(engine, entry, event, unix_now(), [&](DownloadJob& j) {
    with(j);
    // Cleared under the entry's lock, in the change: the job task applies the flag under
    // the same lock, so it never sees the flag down on a record still paused (it would
    // set it downloading, and this change would then miss the paused time).
    entry.pause.send(false);
  });
  if (old == JobStatus::Queued || old == JobStatus::Paused || old == JobStatus::Failed) {
    // A task that is ending looks at the status under the same lock, so either it runs
    // the job again or this starts a new task: the wake-up is never lost.
    bool start = false;
    {
      std::lock_guard lock(entry.task_mutex);
      start = !entry.task_running;
    }
    if (start) spawn_job_task(engine, *e);
  }
  return copy;
}

}  // namespace

CoreResult<DownloadJob> resume_job(const Engine& engine, const Uuid& id) {
  return resume(engine, id, StatusEvent::ResumeAsked, [](DownloadJob&) {});
}

CoreResult<DownloadJob> resume_with_fresh_link(const Engine& engine, const Uuid& id,
                                               json::FunctionRef<void(DownloadJob&)> fresh) {
  return resume(engine, id, StatusEvent::LinkRefreshed, fresh);
}

CoreResult<DownloadJob> cancel_job(const Engine& engine, const Uuid& id) {
  auto e = find_job_entry(engine, id);
  if (!e) return fail(std::move(e).error());
  (*e)->cancel.send(true);
  (*e)->pause.send(false);
  return ask_status(engine, **e, StatusEvent::CancelAsked, unix_now());
}

CoreResult<JobEntryPtr> unregister_job(const Engine& engine, const Uuid& id) {
  auto e = find_job_entry(engine, id);
  if (!e) return fail(std::move(e).error());
  JobRegistration::remove(engine, id);
  return std::move(*e);
}

namespace {

// Cancels the job and aborts its task, if it has one still.
void stop_job_task(JobEntry& entry) {
  entry.cancel.send(true);
  std::optional<TaskHandle<void>> task;
  {
    std::lock_guard lock(entry.task_mutex);
    task = std::move(entry.task);
    entry.task.reset();
  }
  if (task) task->abort();
}

}  // namespace

asio::awaitable<DownloadJob> stop_unregistered_job(Engine engine, JobEntryPtr e) {
  JobEntry& entry = *e;
  stop_job_task(entry);
  DownloadJob copy;
  bool kept_secret = false;
  {
    std::lock_guard lock(entry.mutex);
    copy = entry.job;
    kept_secret = entry.link_password || split_link_password(entry.job.url).user;
  }
  if (kept_secret && engine.config().secrets) {
    auto forget = [vault = engine.config().secrets, id = copy.id] {
      vault->forget(id);
      return true;
    };
    (void)co_await blocking_call(engine.runtime(), std::move(forget));
  }
  co_return copy;
}

asio::awaitable<CoreResult<DownloadJob>> remove_job(Engine engine, Uuid id) {
  auto e = find_job_entry(engine, id);
  if (!e) co_return fail(std::move(e).error());
  // The task stops before the job is unregistered, as it always did.
  JobEntry& entry = **e;
  stop_job_task(entry);
  JobRegistration::remove(engine, id);
  auto stop = stop_unregistered_job(std::move(engine), std::move(*e));
  co_return co_await std::move(stop);
}

asio::awaitable<void> delete_job_files(Engine engine, DownloadJob removed) {
  // A file that another registered job names as its own is left alone.
  if (engine.jobs().index().jobs_saving_to(removed.save_path) > 0) co_return;
  auto delete_files = [path = std::filesystem::path(removed.save_path), id = removed.id, made = removed.output] {
    // Only the file the job made: one put at its path since is someone else's. Its folder
    // is entered without following links, so a swapped one loses nothing.
    if (auto folder = FolderHandle::open(path.parent_path())) {
      const std::string name = path.filename().string();
      const auto facts = file_facts_at(folder->fd(), name);
      if (!made || (facts && facts->identity == *made)) ::unlinkat(folder->fd(), name.c_str(), 0);
    }
    remove_resume_mark(path, id);
    return true;
  };
  (void)co_await blocking_call(engine.runtime(), std::move(delete_files));
}

CoreResult<DownloadJob> set_job_speed_limit(const Engine& engine, const Uuid& id, std::optional<std::uint64_t> limit) {
  auto e = find_job_entry(engine, id);
  if (!e) return fail(std::move(e).error());
  (*e)->limiter.set_rate_limit(limit);
  return change_job(engine, **e, [&](DownloadJob& j) {
    j.speed_limit_bps = limit;
    j.updated_at = unix_now();
  });
}

CoreResult<DownloadJob> set_job_auto_delete(const Engine& engine, const Uuid& id,
                                            std::optional<std::uint64_t> seconds) {
  auto e = find_job_entry(engine, id);
  if (!e) return fail(std::move(e).error());
  return change_job(engine, **e, [&](DownloadJob& j) {
    j.auto_delete_after_secs = seconds;
    const std::int64_t now = unix_now();
    if (j.status == JobStatus::Completed) {
      if (seconds) {
        constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
        const std::uint64_t room = static_cast<std::uint64_t>(kMax - now);
        j.delete_after = *seconds >= room ? kMax : now + static_cast<std::int64_t>(*seconds);
      } else {
        j.delete_after = std::nullopt;
      }
    }
    j.updated_at = now;
  });
}

std::vector<Uuid> pause_active_jobs(const Engine& engine) {
  std::vector<Uuid> ids = engine.jobs().index().active_ids();
  for (const auto& id : ids) (void)pause_job(engine, id);
  return ids;
}

}  // namespace wendrill_core
