#include "hls/hls_download.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/folder_walk.h"
#include "base/log.h"
#include "runtime/blocking_call.h"
#include "engine/job_status.h"
#include "engine/output_file.h"
#include "transfer/run_monitor.h"
#include "transfer/speed_window.h"
#include "transfer/transfer_run.h"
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

namespace {

bool stream_name_on_disk(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool segment_done(const ChunkState& c) { return c.written >= c.end - c.start + 1; }

// Global numbers of the segments the table counts as done whose files are missing or
// short (work folder left by an earlier run); every done one when the folder is gone.
std::vector<std::size_t> lost_segments(const std::vector<StreamTrack>& tracks, const std::vector<ChunkState>& table,
                                       const fs::path& work) {
  std::vector<std::size_t> lost;
  struct stat st {};
  // A link put in the folder's place is not the job's folder.
  const bool have_folder = ::lstat(work.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  std::size_t global = 0;
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const auto& segs = tracks[k].playlist.segments;
    for (std::size_t i = 0; i < segs.size(); ++i, ++global) {
      if (global >= table.size() || !segment_done(table[global])) continue;
      std::optional<std::uint64_t> size;
      // A segment file that shares its bytes with another name is not the one fetched.
      if (have_folder) {
        const auto facts = file_facts(work / segment_file_name(tracks[k].label, i));
        if (single_link(facts)) size = facts->size;
      }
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
  bool first = false;
  {
    std::lock_guard lock(entry.mutex);
    if (entry.cancel.borrow()) return Setup::Stop;
    first = entry.job.chunks.empty();
    // Only this task writes the table: its length holds until the change below.
    if (!first && entry.job.chunks.size() != total) return Setup::Changed;
  }
  if (first) naming.lock();
  const JobIndex& index = services.job_index();
  auto set_table = [&](DownloadJob& j) {
    if (first) {
      const std::string own = j.save_path;
      const fs::path current = j.save_path;
      const fs::path folder = current.has_parent_path() ? current.parent_path() : fs::path();
      const std::string stem = stream_stem(j.filename);
      fs::path chosen;
      for (unsigned n = 0;; ++n) {
        chosen = folder / stream_output_name(stem, container, n);
        if (!stream_name_on_disk(chosen) && !stream_name_on_disk(work_folder(chosen)) &&
            !index.path_taken(chosen.string(), &own) && !index.path_taken(work_folder(chosen).string(), &own)) {
          break;
        }
      }
      j.filename = json::make_valid_utf8(chosen.filename().string());
      j.save_path = json::make_valid_utf8(chosen.string());
      j.output.reset();
      j.chunks.assign(total, ChunkState{});
      for (std::uint32_t i = 0; i < total; ++i) j.chunks[i].index = i;
      j.chunk_count = total;
      j.supports_range = true;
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
  };
  // A pause that arrived while the tracks were resolved stands; a stream with segments
  // from an earlier run keeps its clock. A cancel since the look above ends the run.
  if (!change_status(services, entry, StatusEvent::Downloading, unix_now(), set_table)) return Setup::Stop;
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

// What a segment transfer task's failure is called when an exception ends it.
constexpr const char* kSegmentTaskFailed = "segment task failed: ";

// One segment transfer task: claims pending segments one after the other until none is
// left, or until this or another transfer of the run has failed.
asio::awaitable<CoreResult<void>> segment_worker(std::shared_ptr<const TransferContext> ctx,
                                                 std::shared_ptr<const std::vector<SegmentWork>> works,
                                                 TransferRunView run) {
  RangeBook& book = *ctx->book;
  while (!run.any_failed()) {
    auto claimed = book.claim();
    if (!claimed) break;
    auto r = co_await transfer_segment(ctx, (*works)[claimed->slot]);
    book.release(claimed->slot);
    if (!r) co_return r;
  }
  co_return CoreResult<void>{};
}

// Folds the book into the record: the segment table and the segments done (the
// transfers count the bytes in the record as they arrive).
void fold_segments(DownloadJob& j, const RangeBook& book) {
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
    fold_segments(entry.job, book);
  }
};

// What the run monitor shows of a stream: the segments done, and the size and the time
// left reckoned from their average.
class StreamPath final : public RunPath {
 public:
  explicit StreamPath(const RangeBook& book) : book_(book) {}

  void fold(DownloadJob& j) override { fold_segments(j, book_); }

  void show(DownloadJob& j, ProgressRate& rate, const ProgressRate::Reading& reading, bool /*paused*/,
            ProgressRate::Clock::time_point now) override {
    const std::uint64_t remaining = j.segments_total > j.segments_done ? j.segments_total - j.segments_done : 0;
    if (j.segments_done != 0) {
      const double average = static_cast<double>(j.downloaded_bytes) / j.segments_done;
      j.total_bytes = static_cast<std::uint64_t>(average * j.segments_total);
      j.eta_secs = rate.time_left(average * static_cast<double>(remaining), reading, now);
    } else {
      j.eta_secs = std::nullopt;
    }
  }

 private:
  const RangeBook& book_;
};

// What the stream job asks for, read from its record.
struct StreamRequest {
  Url url;
  HeaderList headers;
};

CoreResult<StreamRequest> read_request(JobEntry& entry) {
  std::string url_text;
  HeaderList headers;
  {
    std::lock_guard lock(entry.mutex);
    url_text = request_link(entry);
    headers = entry.job.headers;
  }
  auto url = Url::parse(url_text);
  if (!url) return fail(std::move(url).error());
  return StreamRequest{std::move(*url), std::move(headers)};
}

using Tracks = std::shared_ptr<const std::vector<StreamTrack>>;

// Where the run writes, and the segment table as it stands.
struct StreamPlace {
  fs::path output;
  fs::path work;
  std::vector<ChunkState> table;
  std::size_t pending = 0;  // segments not yet done
  bool all_done = false;
};

StreamPlace read_place(JobEntry& entry) {
  StreamPlace place;
  {
    std::lock_guard lock(entry.mutex);
    place.output = entry.job.save_path;
    place.table = entry.job.chunks;
  }
  place.work = work_folder(place.output);
  place.pending = static_cast<std::size_t>(
      std::count_if(place.table.begin(), place.table.end(), [](const ChunkState& c) { return !segment_done(c); }));
  place.all_done = place.pending == 0;
  return place;
}

// Sets the segment table up for the tracks: a first run names the output and makes the
// table; a later one trusts a done segment only with its file in the work folder, unless
// an earlier run already joined them all.
asio::awaitable<CoreResult<Setup>> set_up_table(const JobServices& services, const JobEntryPtr& entry,
                                                const Tracks& tracks) {
  auto find_lost = [entry, tracks] {
    const StreamPlace place = read_place(*entry);
    if (place.table.size() != count_segments(*tracks)) return std::vector<std::size_t>{};
    // Joined by an earlier run: the segment files are gone on purpose.
    if (join_progress(place.output, place.work, place.all_done) != JoinProgress::NotJoined) {
      return std::vector<std::size_t>{};
    }
    return lost_segments(*tracks, place.table, place.work);
  };
  auto lost = co_await blocking_call(services.runtime(), std::move(find_lost));
  if (!lost) co_return fail(std::move(lost).error());
  auto set_up = [services, entry, tracks, lost = std::move(*lost)] {
    return set_up_job(services, *entry, *tracks, lost);
  };
  co_return co_await blocking_call(services.runtime(), std::move(set_up));
}

// How far an earlier run got past joining: a run that finds the join done finishes the
// files it left instead of joining again over them.
asio::awaitable<JoinProgress> joined_before(const JobServices& services, const StreamPlace& place) {
  auto look_for_joined = [work = place.work, output = place.output, all_done = place.all_done] {
    return join_progress(output, work, all_done);
  };
  auto joined = co_await blocking_call(services.runtime(), std::move(look_for_joined));
  co_return joined.ok() ? *joined : JoinProgress::NotJoined;
}

// What the segment transfers need before they start.
struct StreamParts {
  KeyTable keys;
  std::shared_ptr<RangeSources> sources;
  std::shared_ptr<const FolderHandle> work;
};

// The work folder (held open from here on), whose segments must be the ones the playlist
// names now (an earlier run's table was made for them), and the files ranged segments are
// cut from as far as an earlier run knew them.
struct WorkFolder {
  std::shared_ptr<const FolderHandle> dir;
  std::shared_ptr<RangeSources> sources;
};

asio::awaitable<CoreResult<WorkFolder>> prepare_work_folder(const JobServices& services, const Tracks& tracks,
                                                            const fs::path& work) {
  auto make_work_folder = [work, tracks]() -> CoreResult<WorkFolder> {
    // Segments are never written through a link put where the folder goes, or on the way.
    auto folder = FolderHandle::open(work.parent_path(), FolderHandle::Missing::Create);
    if (!folder) return fail(std::move(folder).error());
    auto dir = folder->open_sub(work.filename().string(), FolderHandle::Missing::Create);
    if (!dir) return fail(std::move(dir).error());
    auto same = same_stream_addresses(*dir, *tracks);
    if (!same) return fail(std::move(same).error());
    if (!*same) return fail(CoreError::other(kStreamChangedText));
    auto held = std::make_shared<const FolderHandle>(std::move(*dir));
    return WorkFolder{held, RangeSources::load(held)};
  };
  co_return co_await blocking_call(services.runtime(), std::move(make_work_folder));
}

// Every key, and each track's initialisation section in the work folder.
asio::awaitable<CoreResult<KeyTable>> fetch_keys_and_inits(const JobServices& services, const HeaderList& headers,
                                                           const Tracks& tracks,
                                                           const std::shared_ptr<const FolderHandle>& work,
                                                           const std::shared_ptr<RangeSources>& sources) {
  const auto stall = services.stall_timeout();
  auto keys = co_await fetch_stream_keys(services.client(), headers, *tracks, stall);
  if (!keys) co_return fail(std::move(keys).error());
  auto inits = co_await fetch_init_sections(services, headers, *tracks, work, stall, sources);
  if (!inits) co_return fail(std::move(inits).error());
  co_return std::move(*keys);
}

// What every segment transfer of the run shares: the book the segments are claimed from,
// the keys, the request headers, the files ranged segments are cut from.
std::shared_ptr<const TransferContext> plan_segments(const JobServices& services, const JobEntryPtr& entry,
                                                     const HeaderList& headers, std::vector<ChunkState> table,
                                                     StreamParts parts) {
  auto book = std::make_shared<RangeBook>(std::move(table));
  auto keys = std::make_shared<const KeyTable>(std::move(parts.keys));
  return std::make_shared<TransferContext>(TransferContext{services, entry, headers, std::move(keys), book,
                                                           services.stall_timeout(), std::chrono::milliseconds(400),
                                                           std::move(parts.sources), std::move(parts.work)});
}

// Transfers the pending segments, as many at a time as the job's parallelism allows, and
// follows them (the monitor also moves on a job left paused or queued by a pause, and
// perhaps a resume, during the preparation). True when they all ended well; false when
// the job was cancelled.
asio::awaitable<CoreResult<bool>> run_segments(const JobServices& services, const JobEntryPtr& entry,
                                               std::shared_ptr<const TransferContext> ctx,
                                               std::vector<SegmentWork> works, std::size_t pending) {
  auto shared_works = std::make_shared<const std::vector<SegmentWork>>(std::move(works));
  WatchReceiver<bool> pause_rx = entry->pause.subscribe();
  WatchReceiver<bool> cancel_rx = entry->cancel.subscribe();
  TransferRun workers(services, kSegmentTaskFailed);
  const std::size_t worker_count = std::min(pending, segment_parallelism(services.default_chunks()));
  for (std::size_t w = 0; w < worker_count; ++w) workers.start(segment_worker(ctx, shared_works, workers.view()));
  StreamPath path(*ctx->book);
  RunOutcome outcome =
      co_await follow_run(services, *entry, workers, *ctx->book, path, OnFailure::Stop, pause_rx, cancel_rx);
  if (outcome.end == RunOutcome::End::Failed) co_return fail(std::move(*outcome.failure));
  co_return outcome.end == RunOutcome::End::Whole;
}

std::string job_id_text(JobEntry& entry) {
  std::lock_guard lock(entry.mutex);
  return entry.job.id.to_string();
}

// Changes of a ranged stream's file on the server that one run sees before it gives up:
// each but the last starts the stream again.
constexpr std::uint32_t kMaxStreamChanges = 4;

enum class Fetched { Complete, Stopped, Changed };

// Fetches the segments still missing, once; Changed when a ranged answer came from
// another file than the bytes already fetched.
asio::awaitable<CoreResult<Fetched>> fetch_segments(const JobServices& services, const JobEntryPtr& entry,
                                                    const StreamRequest& request, const Tracks& tracks) {
  StreamPlace place = read_place(*entry);
  auto folder = co_await prepare_work_folder(services, tracks, place.work);
  if (!folder) co_return fail(std::move(folder).error());
  StreamParts parts{{}, folder->sources, folder->dir};
  auto keys = co_await fetch_keys_and_inits(services, request.headers, tracks, parts.work, parts.sources);
  if (!keys && parts.sources->changed()) co_return Fetched::Changed;
  if (!keys) co_return fail(std::move(keys).error());
  parts.keys = std::move(*keys);
  auto ctx = plan_segments(services, entry, request.headers, std::move(place.table), parts);
  FoldAtEnd fold_at_end{*entry, *ctx->book};
  auto ran = co_await run_segments(services, entry, ctx, segment_works(*tracks, place.work), place.pending);
  if (!ran && parts.sources->changed()) co_return Fetched::Changed;
  if (!ran) co_return fail(std::move(ran).error());
  co_return *ran ? Fetched::Complete : Fetched::Stopped;
}

// The stream starts again: every segment pending, the work folder emptied but for the
// addresses the table stands for.
asio::awaitable<void> start_stream_again(const JobServices& services, const JobEntryPtr& entry) {
  fs::path work;
  {
    std::lock_guard lock(entry->mutex);
    DownloadJob& j = entry->job;
    for (auto& c : j.chunks) c = ChunkState{.index = c.index};
    j.segments_done = 0;
    j.downloaded_bytes = 0;
    j.total_bytes = std::nullopt;
    work = work_folder(j.save_path);
    publish_job(services, *entry);
  }
  auto empty_work = [work] {
    auto dir = FolderHandle::open(work);
    if (dir) (void)empty_folder_at(dir->fd(), "segments");
  };
  (void)co_await blocking_call(services.runtime(), std::move(empty_work));
}

// Rounds of fetching again the segments whose files were replaced during a run.
constexpr std::uint32_t kMaxRefetches = 3;

// Segments done whose files are no longer the ones fetched (replaced or linked to another
// file's bytes while the run went on) are marked pending again, so they are fetched again
// over the names; true when there were any.
asio::awaitable<CoreResult<bool>> refetch_replaced_segments(const JobServices& services, const JobEntryPtr& entry,
                                                            const Tracks& tracks) {
  auto find_lost = [entry, tracks] {
    const StreamPlace place = read_place(*entry);
    return lost_segments(*tracks, place.table, place.work);
  };
  auto lost = co_await blocking_call(services.runtime(), std::move(find_lost));
  if (!lost) co_return fail(std::move(lost).error());
  if (lost->empty()) co_return false;
  logger("wendrill_core::hls")
      ->warn(with_fields("segment files were replaced during the download; they are fetched again", "id",
                         job_id_text(*entry), "segments", lost->size()));
  change_job(services, *entry, [&](DownloadJob& j) {
    for (const std::size_t g : *lost) {
      if (g >= j.chunks.size()) continue;
      const std::uint64_t held = j.chunks[g].written;
      j.downloaded_bytes = j.downloaded_bytes > held ? j.downloaded_bytes - held : 0;
      j.chunks[g] = ChunkState{.index = j.chunks[g].index};
      if (j.segments_done > 0) --j.segments_done;
    }
  });
  co_return true;
}

}  // namespace

asio::awaitable<CoreResult<bool>> download_hls(JobServices services, JobEntryPtr entry) {
  auto request = read_request(*entry);
  if (!request) co_return fail(std::move(request).error());
  auto resolved =
      co_await resolve_stream_tracks(services.client(), request->url, request->headers, services.stall_timeout());
  if (!resolved) co_return fail(std::move(resolved).error());
  auto tracks = std::make_shared<const std::vector<StreamTrack>>(std::move(*resolved));

  auto setup = co_await set_up_table(services, entry, tracks);
  if (!setup) co_return fail(std::move(setup).error());
  if (*setup == Setup::Stop) co_return false;
  if (*setup == Setup::Changed) co_return fail(CoreError::other(kStreamChangedText));

  StreamPlace place = read_place(*entry);
  const JoinProgress progress = co_await joined_before(services, place);
  if (progress == JoinProgress::Recorded) co_return true;
  if (progress == JoinProgress::Joined) {
    co_return co_await join_stream(services, entry, *tracks, place.work, place.output, progress);
  }
  std::uint32_t refetches = 0;
  for (std::uint32_t changes = 0;;) {
    auto fetched = co_await fetch_segments(services, entry, *request, tracks);
    if (!fetched) co_return fail(std::move(fetched).error());
    if (*fetched == Fetched::Stopped) co_return false;
    if (*fetched == Fetched::Complete) {
      auto replaced = co_await refetch_replaced_segments(services, entry, tracks);
      if (!replaced) co_return fail(std::move(replaced).error());
      if (!*replaced) break;
      if (++refetches >= kMaxRefetches) {
        co_return fail(CoreError::io("segment files in " + place.work.string() + " keep being replaced"));
      }
      continue;
    }
    if (++changes >= kMaxStreamChanges) co_return fail(CoreError::other(kStreamChangedText));
    logger("wendrill_core::hls")
        ->warn(with_fields("stream changed on the server, starting it again", "id", job_id_text(*entry)));
    co_await start_stream_again(services, entry);
  }
  co_return co_await join_stream(services, entry, *tracks, place.work, place.output, JoinProgress::NotJoined);
}

}  // namespace wendrill_core
