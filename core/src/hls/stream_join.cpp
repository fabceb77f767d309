#include "hls/stream_join.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/file_moves.h"
#include "base/log.h"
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

CoreResult<void> write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
  if (const int err = wendrill_core::write_all(fd, std::string_view(data, size)); err != 0)
    return fail(write_error(path, err));
  return {};
}

CoreResult<void> append_file(int fd, const fs::path& target, const fs::path& from) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return fail(CoreError::io("could not open " + from.string()));
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n > 0) {
      auto w = write_all(fd, buf.data(), static_cast<std::size_t>(n), target);
      if (!w) return w;
    }
  }
  if (in.bad()) return fail(CoreError::io("could not read " + from.string()));
  return {};
}

// Where track k is joined inside the work folder before it is put in place.
fs::path joined_file(const fs::path& work, std::size_t k) { return work / ("joined_" + std::to_string(k)); }

// One file per track, segments strictly in playlist order.
CoreResult<void> concatenate_track(const StreamTrack& track, std::size_t k, const fs::path& work) {
  const fs::path target = joined_file(work, k);
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(CoreError::io("could not create " + target.string() + ": " + std::strerror(errno)));
  CoreResult<void> r;
  const fs::path init = work / init_file_name(k);
  if (lstat_is(init, S_IFREG)) r = append_file(fd, target, init);
  for (std::size_t j = 0; r && j < track.playlist.segments.size(); ++j) {
    r = append_file(fd, target, work / segment_file_name(track.label, j));
  }
  if (::close(fd) != 0 && r) r = fail(write_error(target, errno));
  return r;
}

// Puts a joined track at `to`, never replacing a file that is not the job's: only the
// sound file beside the output (the job's own name) may be there from an earlier run.
CoreResult<void> put_joined(const fs::path& from, const fs::path& to, bool own_name) {
  if (lstat_is(to, S_IFLNK)) return fail(symlink_refused(to));
  if (own_name && lstat_is(to, S_IFREG)) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(write_error(to, errno));
    return {};
  }
  const std::error_code ec = rename_no_replace(from, to);
  if (ec == std::errc::file_exists) {
    return fail(CoreError::io(to.string() + " is taken by a file this download did not make; it is left as it is"));
  }
  if (ec) return fail(write_error(to, ec.value()));
  return {};
}

// Joins every track inside the work folder, puts the sound beside the output and then the
// video at the output (whose presence tells a later run the join is done), and empties the
// work folder, which stays until the final file is recorded.
CoreResult<void> join_tracks(const std::vector<StreamTrack>& tracks, const fs::path& work, const fs::path& output) {
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    auto r = concatenate_track(tracks[k], k, work);
    if (!r) return r;
  }
  for (std::size_t k = tracks.size(); k-- > 0;) {
    auto r = k == 0 ? put_joined(joined_file(work, 0), output, false)
                    : put_joined(joined_file(work, k), audio_target(output), true);
    if (!r) return r;
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work, ec)) {
    std::error_code rm;
    fs::remove_all(e.path(), rm);
  }
  return {};
}

// Runs ffmpeg into `into` in the work folder; a link or an earlier run's file there goes
// first, so ffmpeg writes a new file of the job's own.
bool ffmpeg_into(const fs::path& ffmpeg, std::vector<std::string> args, const fs::path& into,
                 const FfmpegCancelled& cancelled) {
  std::error_code ec;
  fs::remove(into, ec);
  return run_ffmpeg_into(ffmpeg, std::move(args), into, cancelled);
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

// Steps 4 to 7: a plan an earlier run left is carried on; otherwise one is made, written
// down and carried out. None when the job was cancelled while ffmpeg ran.
CoreResult<std::optional<PlacingPlan>> settle_files(const fs::path& output, const fs::path& work, bool two_tracks,
                                                    bool has_init, const FfmpegCancelled& cancelled) {
  using Settled = CoreResult<std::optional<PlacingPlan>>;
  std::optional<PlacingPlan> plan = read_placing_plan(work);
  if (!plan) {
    plan = plan_files(output, work, two_tracks, has_init, cancelled);
    if (!plan) return Settled(std::nullopt);
    if (!plan->moves.empty()) {
      auto written = write_placing_plan(work, *plan);
      if (!written) return fail(std::move(written).error());
    }
  }
  auto done = carry_out_placing(work, std::move(*plan));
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
  if (progress == JoinProgress::NotJoined) {
    auto join = [shared_tracks, work, output] { return join_tracks(*shared_tracks, work, output); };
    auto joined = co_await blocking_call(services.runtime(), std::move(join));
    if (!joined) co_return fail(std::move(joined).error());
  }

  const bool two_tracks = shared_tracks->size() > 1;
  const bool has_init = shared_tracks->front().playlist.init.has_value();
  FfmpegCancelled cancelled = [entry] { return entry->cancel.borrow(); };
  auto settle = [output, work, two_tracks, has_init, cancelled] {
    return settle_files(output, work, two_tracks, has_init, cancelled);
  };
  auto settled = co_await blocking_call(services.runtime(), std::move(settle));
  if (!settled) co_return fail(std::move(settled).error());
  // A job cancelled or removed while ffmpeg ran stays as the cancel left it; its files
  // are the output and the work folder, from which a later run goes on.
  if (!*settled) co_return false;
  const PlacingPlan result = std::move(**settled);

  const fs::path final_path = result.final_path;
  auto read_size = [final_path] { return file_size_if_exists(final_path); };
  auto size = co_await blocking_call(services.runtime(), std::move(read_size));
  // Recorded before the work folder, which holds the plan, goes: a later run finds either
  // the plan or the record naming the result.
  change_job(services, *entry, [&](DownloadJob& j) {
    j.save_path = json::make_valid_utf8(final_path.string());
    j.filename = json::make_valid_utf8(final_path.filename().string());
    j.note = placing_note_text(result);
    j.total_bytes = size.ok() ? *size : std::nullopt;
  });
  auto remove_work = [work] {
    std::error_code ec;
    fs::remove_all(work, ec);
  };
  (void)co_await blocking_call(services.runtime(), std::move(remove_work));
  if (entry->cancel.borrow()) co_return false;
  logger("wendrill_core::hls")->info(with_fields("stream downloaded", "path", final_path.string()));
  co_return true;
}

}  // namespace wendrill_core
