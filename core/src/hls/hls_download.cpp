#include "hls/hls_download.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <unordered_set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"
#include "runtime/blocking_call.h"
#include "engine/job_monitor.h"
#include "engine/job_status.h"
#include "engine/output_file.h"
#include "engine/speed_window.h"
#include "hls/segment_transfer.h"
#include "hls/stream_files.h"
#include "hls/stream_join.h"
#include "hls/stream_requests.h"
#include "json/utf8.h"
#include "runtime/task.h"

// Lambdas are named before they are awaited: GCC 12 destroys the captures of a lambda
// temporary in a co_await expression twice.
namespace wendrill_core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 250ms;

bool exists_on_disk(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool segment_done(const ChunkState& c) { return c.written >= c.end - c.start + 1; }

// Global numbers of the segments the table counts as done whose files are missing or
// short (work folder left by an earlier run); every done one when the folder is gone.
std::vector<std::size_t> lost_segments(const std::vector<StreamTrack>& tracks, const std::vector<ChunkState>& table,
                                       const fs::path& work) {
  std::vector<std::size_t> lost;
  std::error_code ec;
  const bool have_folder = fs::is_directory(work, ec);
  std::size_t global = 0;
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const auto& segs = tracks[k].playlist.segments;
    for (std::size_t i = 0; i < segs.size(); ++i, ++global) {
      if (global >= table.size() || !segment_done(table[global])) continue;
      std::optional<std::uint64_t> size;
      if (have_folder) size = file_size_if_exists(work / segment_file_name(tracks[k].label, i));
      if (!segment_file_intact(size, table[global].written, segs[i].key != nullptr)) lost.push_back(global);
    }
  }
  return lost;
}

enum class Setup { Go, Stop, Changed };

// Steps 9 to 11 under the job's mutex (and, on a first start, the engine's naming lock,
// so that no two jobs pick one output or work folder).
Setup set_up_job(const JobServices& services, JobEntry& entry, const std::vector<StreamTrack>& tracks,
                 const std::vector<std::size_t>& lost) {
  const auto total = static_cast<std::uint32_t>(count_segments(tracks));
  const std::string container(stream_container(tracks.front().playlist));
  std::unique_lock naming(services.naming_mutex(), std::defer_lock);
  std::unordered_set<std::string> taken;
  bool first = false;
  Uuid self;
  {
    std::lock_guard lock(entry.mutex);
    first = entry.job.chunks.empty();
    self = entry.job.id;
  }
  if (first) {
    naming.lock();
    services.for_each_job([&](const JobEntryPtr& e) {
      if (e.get() == &entry) return;
      std::lock_guard lock(e->mutex);
      if (e->job.id != self) taken.insert(e->job.save_path);
    });
  }
  std::lock_guard lock(entry.mutex);
  DownloadJob& j = entry.job;
  if (entry.cancel.borrow()) return Setup::Stop;
  if (first) {
    const fs::path current = j.save_path;
    const fs::path folder = current.has_parent_path() ? current.parent_path() : fs::path();
    const std::string stem = stream_stem(j.filename);
    fs::path chosen;
    for (unsigned n = 0;; ++n) {
      chosen = folder / stream_output_name(stem, container, n);
      if (!exists_on_disk(chosen) && !exists_on_disk(work_folder(chosen)) && !taken.contains(chosen.string()) &&
          !taken.contains(work_folder(chosen).string())) {
        break;
      }
    }
    j.filename = json::make_valid_utf8(chosen.filename().string());
    j.save_path = json::make_valid_utf8(chosen.string());
    j.chunks.assign(total, ChunkState{});
    for (std::uint32_t i = 0; i < total; ++i) j.chunks[i].index = i;
    j.chunk_count = total;
    j.supports_range = true;
  } else if (j.chunks.size() != total) {
    return Setup::Changed;
  } else {
    for (const std::size_t g : lost) j.chunks[g] = ChunkState{.index = j.chunks[g].index};
  }
  j.segments_total = total;
  j.segments_done = 0;
  j.downloaded_bytes = 0;
  for (const auto& c : j.chunks) {
    if (segment_done(c)) {
      ++j.segments_done;
      j.downloaded_bytes += c.written;
    }
  }
  // A pause that arrived while the tracks were resolved stands; a stream with segments
  // from an earlier run keeps its clock.
  apply_status_event(j, entry.paused_since, StatusEvent::Downloading, status_flags(entry), unix_now());
  j.error = std::nullopt;
  j.link_expired = false;
  publish_job(services, j);
  return Setup::Go;
}

// The work of every segment, by its position in the table (its slot in the book).
std::vector<SegmentWork> segment_works(const std::vector<StreamTrack>& tracks, const fs::path& work) {
  std::vector<SegmentWork> out;
  std::size_t global = 0;
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const auto& segs = tracks[k].playlist.segments;
    for (std::size_t i = 0; i < segs.size(); ++i, ++global) {
      SegmentWork w;
      w.byte_range = segs[i].byte_range;
      w.uri = segs[i].uri;
      w.key = segs[i].key;
      w.sequence = segs[i].sequence;
      w.track = k;
      w.file = work / segment_file_name(tracks[k].label, i);
      w.global = global;
      out.push_back(std::move(w));
    }
  }
  return out;
}

// What the transfers of one run share with each other and with the loop.
struct SegmentRun {
  std::shared_ptr<const TransferContext> ctx;  // holds the book the segments are claimed from
  std::vector<SegmentWork> works;              // by slot
  std::atomic<std::size_t> live{0};
  std::mutex mu;
  std::optional<CoreError> error;  // the first failure
  std::atomic<std::size_t> events{0};
  std::optional<WatchSender<std::size_t>> cell;

  void notify() { cell->send(events.fetch_add(1) + 1); }
  void failed(CoreError e) {
    {
      std::lock_guard lock(mu);
      if (!error) error = std::move(e);
    }
    notify();
  }
  bool has_failed() {
    std::lock_guard lock(mu);
    return error.has_value();
  }
};

asio::awaitable<void> segment_worker(std::shared_ptr<SegmentRun> run) {
  struct Done {
    SegmentRun& run;
    ~Done() {
      run.live.fetch_sub(1);
      run.notify();
    }
  } done{*run};
  try {
    RangeBook& book = *run->ctx->book;
    while (!run->has_failed()) {
      auto claimed = book.claim();
      if (!claimed) break;
      auto r = co_await transfer_segment(run->ctx, run->works[claimed->slot]);
      book.release(claimed->slot);
      if (!r) {
        run->failed(std::move(r).error());
        break;
      }
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    run->failed(CoreError::other(std::string("segment task failed: ") + e.what()));
  } catch (const std::exception& e) {
    run->failed(CoreError::other(std::string("segment task failed: ") + e.what()));
  }
}

struct Workers {
  std::vector<TaskHandle<void>> tasks;
  ~Workers() { abort_all(); }
  void abort_all() {
    for (auto& t : tasks) t.abort();
  }
};

// Folds the book into the record: the segment table and the segments done (the
// transfers count the bytes in the record as they arrive).
void fold(DownloadJob& j, const RangeBook& book) {
  book.fold_ranges(j);
  j.segments_done = static_cast<std::uint32_t>(std::count_if(j.chunks.begin(), j.chunks.end(), segment_done));
}

// Folds the book into the record however the run ends, so an aborted run leaves the
// segments it finished in the table.
struct FoldAtEnd {
  JobEntry& entry;
  const RangeBook& book;
  ~FoldAtEnd() {
    std::lock_guard lock(entry.mutex);
    fold(entry.job, book);
  }
};

// `paused`: the transfers hold still, so the job shows no speed whatever the last
// interval brought.
void progress_step(DownloadJob& j, ProgressRate& speed, bool paused) {
  const auto now = std::chrono::steady_clock::now();
  ProgressRate::Reading rate;
  if (paused) {
    speed.reset(j.downloaded_bytes, now);
  } else {
    rate = speed.sample(j.downloaded_bytes, now);
  }
  j.speed_bps = rate.speed_bps;
  const std::uint64_t remaining = j.segments_total > j.segments_done ? j.segments_total - j.segments_done : 0;
  if (j.segments_done != 0) {
    const double average = static_cast<double>(j.downloaded_bytes) / j.segments_done;
    j.total_bytes = static_cast<std::uint64_t>(average * j.segments_total);
    j.eta_secs = speed.time_left(average * static_cast<double>(remaining), rate, now);
  } else {
    j.eta_secs = std::nullopt;
  }
}

}  // namespace

asio::awaitable<CoreResult<bool>> download_hls(JobServices services, JobEntryPtr entry) {
  std::string url_text;
  HeaderList headers;
  {
    std::lock_guard lock(entry->mutex);
    url_text = entry->job.url;
    headers = entry->job.headers;
  }
  auto url = Url::parse(url_text);
  if (!url) co_return fail(std::move(url).error());
  const auto stall = services.stall_timeout();
  auto resolved = co_await resolve_stream_tracks(services.client(), *url, headers, stall);
  if (!resolved) co_return fail(std::move(resolved).error());
  auto tracks = std::make_shared<const std::vector<StreamTrack>>(std::move(*resolved));

  // A later run trusts a done segment only with its file in the work folder, unless an
  // earlier run already joined them all into the output.
  auto find_lost = [entry, tracks] {
    std::vector<ChunkState> table;
    fs::path output;
    {
      std::lock_guard lock(entry->mutex);
      table = entry->job.chunks;
      output = entry->job.save_path;
    }
    if (table.size() != count_segments(*tracks)) return std::vector<std::size_t>{};
    bool all_done = true;
    for (const auto& c : table) all_done = all_done && segment_done(c);
    std::error_code ec;
    if (all_done && !exists_on_disk(work_folder(output)) && fs::is_regular_file(output, ec))
      return std::vector<std::size_t>{};
    return lost_segments(*tracks, table, work_folder(output));
  };
  auto lost = co_await blocking_call(services.runtime(), std::move(find_lost));
  if (!lost) co_return fail(std::move(lost).error());
  auto set_up = [services, entry, tracks, lost = std::move(*lost)] {
    return set_up_job(services, *entry, *tracks, lost);
  };
  auto setup = co_await blocking_call(services.runtime(), std::move(set_up));
  if (!setup) co_return fail(std::move(setup).error());
  if (*setup == Setup::Stop) co_return false;
  if (*setup == Setup::Changed) co_return fail(CoreError::other(kStreamChangedText));

  fs::path output;
  std::vector<ChunkState> table;
  {
    std::lock_guard lock(entry->mutex);
    output = entry->job.save_path;
    table = entry->job.chunks;
  }
  const fs::path work = work_folder(output);
  bool all_done = true;
  for (const auto& c : table) all_done = all_done && segment_done(c);

  // An earlier run got past joining (its work folder is gone, the file is there): finish
  // with that file instead of joining again over it.
  auto look_for_joined = [work, output, all_done] {
    std::error_code ec;
    return all_done && !exists_on_disk(work) && fs::is_regular_file(output, ec);
  };
  auto joined_before = co_await blocking_call(services.runtime(), std::move(look_for_joined));
  if (joined_before && *joined_before) co_return true;

  auto make_work_folder = [work]() -> CoreResult<void> {
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return fail(CoreError::io(ec));
    return {};
  };
  auto made = co_await blocking_call(services.runtime(), std::move(make_work_folder));
  if (!made) co_return fail(std::move(made).error());

  auto keys = co_await fetch_stream_keys(services.client(), headers, *tracks, stall);
  if (!keys) co_return fail(std::move(keys).error());
  auto inits = co_await fetch_init_sections(services, headers, *tracks, work, stall);
  if (!inits) co_return fail(std::move(inits).error());

  const auto pending = static_cast<std::size_t>(
      std::count_if(table.begin(), table.end(), [](const ChunkState& c) { return !segment_done(c); }));
  auto book = std::make_shared<RangeBook>(std::move(table));
  auto ctx = std::make_shared<TransferContext>(TransferContext{services, entry, headers, nullptr, book, stall});
  ctx->keys = std::make_shared<const KeyTable>(std::move(*keys));
  auto run = std::make_shared<SegmentRun>();
  run->ctx = ctx;
  run->works = segment_works(*tracks, work);
  const std::size_t worker_count = std::min(pending, segment_parallelism(services.default_chunks()));
  run->live.store(worker_count);
  auto [cell_tx, cell_rx] = watch_channel<std::size_t>(0);
  run->cell.emplace(std::move(cell_tx));

  WatchReceiver<bool> pause_rx = entry->pause.subscribe();
  WatchReceiver<bool> cancel_rx = entry->cancel.subscribe();
  FoldAtEnd fold_at_end{*entry, *book};
  Workers workers;
  for (std::size_t w = 0; w < worker_count; ++w) workers.tasks.push_back(services.spawn(segment_worker(run)));

  using namespace asio::experimental::awaitable_operators;
  ProgressRate speed;
  auto next_tick = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(entry->mutex);
    speed.reset(entry->job.downloaded_bytes, next_tick);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool paused = false;
  for (;;) {
    if (cancel_rx.borrow_and_update()) {
      workers.abort_all();
      mark_cancelled(services, *entry, [&](DownloadJob& j) { fold(j, *book); });
      co_return false;
    }
    // Also moves on a job left paused or queued by a pause (and perhaps a resume)
    // during the preparation.
    paused = pause_rx.borrow_and_update();
    apply_pause_flag(services, *entry, paused);
    (void)cell_rx.borrow_and_update();
    {
      std::optional<CoreError> err;
      {
        std::lock_guard lock(run->mu);
        err = run->error;
      }
      if (err) {
        workers.abort_all();
        if (err->kind() == CoreError::Kind::Cancelled) co_return false;
        co_return fail(std::move(*err));
      }
    }
    if (run->live.load() == 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      std::lock_guard lock(entry->mutex);
      fold(entry->job, *book);
      progress_step(entry->job, speed, paused);
      publish_job(services, entry->job);
      next_tick += kTick;
      if (next_tick <= now) next_tick = now + kTick;  // missed ticks are skipped
    }
    timer.expires_at(next_tick);
    co_await (pause_rx.changed() || cancel_rx.changed() || cell_rx.changed() || timer.async_wait(asio::use_awaitable));
  }
  {
    std::lock_guard lock(entry->mutex);
    fold(entry->job, *book);
  }
  co_return co_await join_stream(services, entry, *tracks, work, output);
}

}  // namespace wendrill_core
