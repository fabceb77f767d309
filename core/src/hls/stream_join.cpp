#include "hls/stream_join.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/file_moves.h"
#include "base/log.h"
#include "base/small_file.h"
#include "base/write_all.h"
#include "engine/output_file.h"
#include "hls/stream_files.h"
#include "hls/stream_placing.h"
#include "json/utf8.h"
#include "runtime/blocking_call.h"

// Lambdas are named before they are awaited: GCC 12 destroys the captures of a lambda
// temporary in a co_await expression twice.
namespace wendrill_core {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

bool lstat_is(const fs::path& p, mode_t type) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

CoreError write_error(const fs::path& path, int err) {
  return CoreError::io("cannot write " + path.string() + ": " + std::strerror(err));
}

// Copies the work folder's file `name` onto the end of `fd`, never reading through a link:
// a file that shares its bytes with another name is not the one the job fetched.
CoreResult<void> append_file(int fd, const fs::path& target, const FolderHandle& work, const std::string& name) {
  const fs::path from = work.path() / name;
  const int in = ::openat(work.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return fail(CoreError::io("could not open " + from.string()));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(in);
    return fail(not_own_file(from));
  }
  std::vector<char> buf(1 << 16);
  CoreResult<void> r;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) r = fail(CoreError::io("could not read " + from.string()));
    if (n <= 0) break;
    r = write_all_to(fd, buf.data(), static_cast<std::size_t>(n), target);
    if (!r) break;
  }
  ::close(in);
  return r;
}

// Where track k is joined inside the work folder before it is put in place.
std::string joined_name(std::size_t k) { return "joined_" + std::to_string(k); }

// One run of a track's segments after its initialisation section, into the work folder's
// file `name` made now, segments strictly in playlist order.
CoreResult<void> concatenate_run(const StreamTrack& track, std::size_t k, const SegmentRun& run,
                                 const FolderHandle& work, const std::string& name) {
  const fs::path target = work.path() / name;
  auto made = create_work_file(work, name);
  if (!made) return fail(std::move(made).error());
  const int fd = *made;
  CoreResult<void> r;
  if (run.init) r = append_file(fd, target, work, init_file_name(k, *run.init));
  for (std::size_t j = run.first; r && j < run.first + run.count; ++j) {
    r = append_file(fd, target, work, segment_file_name(track.label, j));
  }
  if (::close(fd) != 0 && r) r = fail(write_error(target, errno));
  return r;
}

// Puts a joined track at `to`, never replacing a file that is not the job's: only the
// sound file beside the output (the job's own name) may be there from an earlier run, and
// a rename over it takes only its name.
CoreResult<void> put_joined(const FolderHandle& work, std::size_t k, const fs::path& to, bool own_name) {
  auto folder = FolderHandle::open(to.parent_path());
  if (!folder) return fail(std::move(folder).error());
  const std::string from = joined_name(k);
  const std::string name = to.filename().string();
  struct stat st {};
  const bool there = ::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (there && S_ISLNK(st.st_mode)) return fail(symlink_refused(to));
  if (own_name && there && S_ISREG(st.st_mode)) {
    if (::renameat(work.fd(), from.c_str(), folder->fd(), name.c_str()) != 0) return fail(write_error(to, errno));
    return {};
  }
  const std::error_code ec = rename_no_replace_at(work.fd(), from.c_str(), folder->fd(), name.c_str());
  if (ec == std::errc::file_exists) return fail(not_own_file(to));
  if (ec) return fail(write_error(to, ec.value()));
  return {};
}

CoreResult<void> join_track(const StreamTrack& track, std::size_t k, const FolderHandle& work,
                            const FfmpegCancelled& cancelled);

// Joins every track inside the work folder, puts the sound beside the output and then the
// video at the output (whose presence tells a later run the join is done), and empties the
// work folder, which stays until the final file is recorded. The joined output's identity.
CoreResult<FileIdentity> join_tracks(const std::vector<StreamTrack>& tracks, const fs::path& work,
                                     const fs::path& output, const FfmpegCancelled& cancelled) {
  auto dir = FolderHandle::open(work, true);
  if (!dir) return fail(std::move(dir).error());
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    auto r = join_track(tracks[k], k, *dir, cancelled);
    if (!r) return fail(std::move(r).error());
  }
  for (std::size_t k = tracks.size(); k-- > 0;) {
    auto r = k == 0 ? put_joined(*dir, 0, output, false) : put_joined(*dir, k, audio_target(output), true);
    if (!r) return fail(std::move(r).error());
  }
  const auto facts = file_facts(output);
  if (!facts) return fail(CoreError::io(output.string() + " is missing"));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work, ec)) {
    std::error_code rm;
    fs::remove_all(e.path(), rm);
  }
  return facts->identity;
}

// Runs ffmpeg into a folder made for this run inside the work folder, so nothing can be
// put at its output's name beforehand, and moves a result that is a file of its own to
// `into`, over whatever name an earlier run left there.
bool ffmpeg_into(const fs::path& ffmpeg, std::vector<std::string> args, const fs::path& into,
                 const FfmpegCancelled& cancelled) {
  std::string made = (into.parent_path() / "ffmpeg-XXXXXX").string();
  if (::mkdtemp(made.data()) == nullptr) return false;
  const fs::path out = fs::path(made) / into.filename();
  bool ok = run_ffmpeg_into(ffmpeg, std::move(args), out, cancelled) && single_link(file_facts(out)) &&
            ::rename(out.c_str(), into.c_str()) == 0;
  std::error_code ec;
  fs::remove_all(made, ec);
  return ok;
}

// Where run r of track k is joined when the track's initialisation section changes.
std::string run_name(std::size_t k, std::size_t r) { return joined_name(k) + "_" + std::to_string(r); }

// One file per track in the work folder. Segments after one initialisation section are
// joined as bytes; a track whose section changes midway has each run joined on its own and
// ffmpeg's concat reader puts the runs together (the runs are named relative to the list,
// so no path of the user's goes into it). Cancelled when the job was cancelled meanwhile.
CoreResult<void> join_track(const StreamTrack& track, std::size_t k, const FolderHandle& work,
                            const FfmpegCancelled& cancelled) {
  const std::vector<SegmentRun> runs = segment_runs(track.playlist);
  if (runs.size() <= 1)
    return concatenate_run(track, k, runs.empty() ? SegmentRun{} : runs.front(), work, joined_name(k));
  std::string list = "ffconcat version 1.0\n";
  for (std::size_t r = 0; r < runs.size(); ++r) {
    auto joined = concatenate_run(track, k, runs[r], work, run_name(k, r));
    if (!joined) return joined;
    list += "file '" + run_name(k, r) + "'\n";
  }
  const std::string list_name = joined_name(k) + ".ffconcat";
  auto made = create_work_file(work, list_name);
  if (!made) return fail(std::move(made).error());
  auto written = write_all_to(*made, list.data(), list.size(), work.path() / list_name);
  if (::close(*made) != 0 && written) written = fail(write_error(work.path() / list_name, errno));
  if (!written) return written;
  const auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) {
    return fail(CoreError::other(
        "this stream changes its initialisation section midway; joining it needs ffmpeg, which was not found"));
  }
  // The runs differ in their sections, so at least one has one: the track is fMP4.
  if (!ffmpeg_into(*ffmpeg, {"-f", "concat", "-i", (work.path() / list_name).string(), "-c", "copy", "-f", "mp4"},
                   work.path() / joined_name(k), cancelled)) {
    if (cancelled()) return fail(CoreError::cancelled());
    return fail(CoreError::io("ffmpeg could not join the parts of the stream in " + work.path().string()));
  }
  return {};
}

// Decides where the files go, running ffmpeg into the work folder where it is wanted. None
// when the job was cancelled while ffmpeg ran.
std::optional<PlacingPlan> plan_files(const fs::path& output, const fs::path& work, bool two_tracks, bool has_init,
                                      const FfmpegCancelled& cancelled) {
  const fs::path folder = output.parent_path();
  const auto ffmpeg = find_ffmpeg();
  PlacingPlan plan{output, PlacingNote::None, {}, {}};
  if (two_tracks) {
    const fs::path audio = audio_target(output);
    if (!ffmpeg) {
      auto to = first_free_name(folder, with_extension(output, "audio.ts").filename().string());
      if (!to) {
        plan.note = PlacingNote::MergeFailed;
        return plan;
      }
      plan.note = PlacingNote::SeparateAudio;
      plan.moves.push_back({audio, *to, PlacedRole::Audio});
      return plan;
    }
    const fs::path merged = work / "merged.mp4";
    if (!ffmpeg_into(*ffmpeg, merge_audio_arguments(output, audio), merged, cancelled)) {
      if (cancelled()) return std::nullopt;
      plan.note = PlacingNote::MergeFailed;
      return plan;
    }
    const fs::path wanted = with_extension(output, "mp4");
    if (wanted == output) {
      plan.moves.push_back({merged, output, PlacedRole::VideoOverOwn});
      plan.removals = {audio};
      return plan;
    }
    auto to = first_free_name(folder, wanted.filename().string());
    if (!to) {
      plan.note = PlacingNote::MergeFailed;
      return plan;
    }
    plan.moves.push_back({merged, *to, PlacedRole::Video});
    plan.removals = {output, audio};
    return plan;
  }
  if (has_init || !ffmpeg) return plan;
  const fs::path mp4 = work / "repackaged.mp4";
  if (!ffmpeg_into(*ffmpeg, ts_to_mp4_arguments(output), mp4, cancelled)) {
    if (cancelled()) return std::nullopt;
    return plan;
  }
  auto to = first_free_name(folder, with_extension(output, "mp4").filename().string());
  if (!to) return plan;
  plan.moves.push_back({mp4, *to, PlacedRole::Video});
  plan.removals = {output};
  return plan;
}

// Whether the joined output at `output` is the one the job put there: the identity it
// recorded, or, when a kill came before that was kept, a regular file no other name shares.
bool joined_output_is_own(const fs::path& output, const std::optional<FileIdentity>& known) {
  const auto facts = file_facts(output);
  return single_link(facts) && (!known || facts->identity == *known);
}

// Test seam: with WENDRILL_TEST_HOLD_AFTER_PLAN naming a file, the run writes that file once
// its placing plan is down and waits (until cancelled, a minute at most), so a test can kill
// the program between writing the plan and carrying it out.
void hold_after_plan(const FfmpegCancelled& cancelled) {
  const char* signal_file = std::getenv("WENDRILL_TEST_HOLD_AFTER_PLAN");
  if (signal_file == nullptr || *signal_file == '\0') return;
  (void)replace_small_file(signal_file, "plan written\n");
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!cancelled() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The files put in place: a plan an earlier run left is carried on when it is one the job
// could have made (any other is ignored with a warning); otherwise one is made from the
// joined output, written down and carried out. None when the job was cancelled while
// ffmpeg ran.
CoreResult<std::optional<PlacingPlan>> settle_files(const fs::path& output, const fs::path& work, bool two_tracks,
                                                    bool has_init, const FfmpegCancelled& cancelled,
                                                    const std::optional<FileIdentity>& known) {
  using Settled = CoreResult<std::optional<PlacingPlan>>;
  std::optional<PlacingPlan> plan = read_placing_plan(work);
  if (plan && !plan_fits_output(*plan, output)) {
    logger("wendrill_core::hls")
        ->warn(with_fields("a placing plan names files this download did not make; it is ignored", "path",
                           placing_plan_path(work).string()));
    plan.reset();
  }
  if (!plan) {
    // ffmpeg reads the joined output, and a plan may delete it: it must be the job's.
    if (!joined_output_is_own(output, known)) {
      return fail(CoreError::io("the joined stream " + output.string() +
                                " is gone or is not the file this download made; it is left as it is"));
    }
    plan = plan_files(output, work, two_tracks, has_init, cancelled);
    if (!plan) return Settled(std::nullopt);
    if (!plan->moves.empty()) {
      auto written = write_placing_plan(work, *plan);
      if (!written) return fail(std::move(written).error());
      hold_after_plan(cancelled);
    }
  }
  std::optional<OwnOutput> own;
  if (known) own = OwnOutput{output, *known};
  auto done = carry_out_placing(work, std::move(*plan), own);
  if (!done) return fail(std::move(done).error());
  return Settled(std::move(*done));
}

}  // namespace

JoinProgress join_progress(const fs::path& output, const fs::path& work, bool all_done) {
  if (!all_done) return JoinProgress::NotJoined;
  const bool output_there = lstat_is(output, S_IFREG);
  if (!lstat_is(work, S_IFDIR)) return output_there ? JoinProgress::Recorded : JoinProgress::NotJoined;
  struct stat st {};
  if (output_there || ::lstat(placing_plan_path(work).c_str(), &st) == 0) return JoinProgress::Joined;
  return JoinProgress::NotJoined;
}

asio::awaitable<CoreResult<bool>> join_stream(JobServices services, JobEntryPtr entry, std::vector<StreamTrack> tracks,
                                              fs::path work, fs::path output, JoinProgress progress) {
  change_job(services, *entry, [](DownloadJob& j) {
    j.phase = std::string(kJoiningPhase);
    j.speed_bps = 0;
  });
  auto shared_tracks = std::make_shared<const std::vector<StreamTrack>>(std::move(tracks));
  FfmpegCancelled cancelled = [entry] { return entry->cancel.borrow(); };
  std::optional<FileIdentity> known;
  if (progress == JoinProgress::NotJoined) {
    auto join = [shared_tracks, work, output, cancelled] {
      return join_tracks(*shared_tracks, work, output, cancelled);
    };
    auto joined = co_await blocking_call(services.runtime(), std::move(join));
    // Cancelled while ffmpeg joined the parts: the work folder is as the cancel found it.
    if (!joined && joined.error().kind() == CoreError::Kind::Cancelled) co_return false;
    if (!joined) co_return fail(std::move(joined).error());
    known = *joined;
    change_job(services, *entry, [&](DownloadJob& j) { j.output = known; });
  } else {
    std::lock_guard lock(entry->mutex);
    known = entry->job.output;
  }

  const bool two_tracks = shared_tracks->size() > 1;
  const bool has_init = !shared_tracks->front().playlist.inits.empty();
  auto settle = [output, work, two_tracks, has_init, cancelled, known] {
    return settle_files(output, work, two_tracks, has_init, cancelled, known);
  };
  auto settled = co_await blocking_call(services.runtime(), std::move(settle));
  if (!settled) co_return fail(std::move(settled).error());
  // A job cancelled or removed while ffmpeg ran stays as the cancel left it; its files
  // are the output and the work folder, from which a later run goes on.
  if (!*settled) co_return false;
  const PlacingPlan result = std::move(**settled);

  const fs::path final_path = result.final_path;
  auto read_facts = [final_path] { return file_facts(final_path); };
  auto facts = co_await blocking_call(services.runtime(), std::move(read_facts));
  const std::optional<FileFacts> final_facts = facts.ok() ? *facts : std::nullopt;
  change_job(services, *entry, [&](DownloadJob& j) {
    j.save_path = json::make_valid_utf8(final_path.string());
    j.filename = json::make_valid_utf8(final_path.filename().string());
    j.note = placing_note_text(result);
    j.total_bytes = final_facts ? std::optional(final_facts->size) : std::nullopt;
    j.output = final_facts ? std::optional(final_facts->identity) : std::nullopt;
  });
  // Stored, not only published, before the work folder, which holds the plan, goes: a
  // later run finds either the plan or the row naming the result, never neither.
  auto save = [services, entry] { return services.save_record_now(entry); };
  auto saved = co_await blocking_call(services.runtime(), std::move(save));
  if (!saved || !*saved) {
    logger("wendrill_core::hls")
        ->warn(with_fields("the finished stream's record could not be saved; its work folder is kept", "path",
                           work.string()));
  } else {
    auto remove_work = [work] {
      std::error_code ec;
      fs::remove_all(work, ec);
    };
    (void)co_await blocking_call(services.runtime(), std::move(remove_work));
  }
  if (entry->cancel.borrow()) co_return false;
  logger("wendrill_core::hls")->info(with_fields("stream downloaded", "path", final_path.string()));
  co_return true;
}

}  // namespace wendrill_core
