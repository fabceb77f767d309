/*
 * Takes a fully downloaded file through its last steps: compare its checksum, move it to the
 * folder for its type, scan it, mark the job completed. Each step is awaited before the next, and
 * the path that sorting returns is the one scanned. Hashing, moving and scanning go through
 * blocking_call(), so the coroutine's thread does not wait on them. The steps share the job record
 * under entry.mutex, which is taken for short copies and writes and never held across a co_await.
 * A step that gets no result returns normally, so the job still reaches completion.
 */
#include "post/post_process.h"

#include <chrono>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "runtime/blocking_call.h"
#include "engine/job_status.h"
#include "engine/link_probe.h"
#include "http/get_request.h"
#include "json/utf8.h"
#include "post/auto_sort.h"
#include "post/checksum.h"
#include "post/defender.h"
#include "runtime/timer.h"

// Lambdas are named before they are awaited: GCC 12 destroys the captures of a lambda
// temporary in a co_await expression twice.
namespace wendrill_core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kChecksumFileDeadline = 6s;
constexpr std::uint64_t kUnaskedHashLimit = 4294967296ull;

// Never negative. The cast drops fractions, so with less than one millisecond left this gives 0,
// which the read loop takes as expired.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : 0ms;
}

// One checksum file candidate within its 6 s: the expected checksum its body gives.
asio::awaitable<std::optional<ExpectedChecksum>> try_checksum_file(const JobServices& services, const Url& address,
                                                                   const HeaderList& headers) {
  using namespace asio::experimental::awaitable_operators;
  // One deadline covers the answer and its body: if the answer takes 4 s, the reads below share
  // the remaining 2 s.
  const auto deadline = std::chrono::steady_clock::now() + kChecksumFileDeadline;
  HttpClient client = services.client();
  HttpRequest request = build_get_request(address, headers);
  // The first of the two to finish cancels the other. Index 0 means the request ended first, with
  // an answer or an error; any other index is the timer.
  auto raced = co_await (client.send(std::move(request)) || sleep_for(kChecksumFileDeadline));
  if (raced.index() != 0) co_return std::nullopt;
  auto& sent = std::get<0>(raced);
  if (!sent) co_return std::nullopt;
  HttpResponse& resp = *sent;
  // The sign is tested before the cast, since a negative status would turn into a huge unsigned
  // number.
  if (resp.status() < 0 || !checksum_answer_usable(static_cast<unsigned>(resp.status()), declared_length(resp))) {
    co_return std::nullopt;
  }
  // Read to at most the limit whatever the answer declares; a longer body is not a
  // checksum file.
  std::string body;
  for (;;) {
    const auto left = left_until(deadline);
    if (left.count() == 0) co_return std::nullopt;
    // The time left is worked out anew for each piece, so a server that sends slowly but steadily
    // cannot stretch the deadline.
    auto piece = co_await resp.read(left);
    if (piece.is_end()) break;
    if (piece.timed_out() || piece.is_error()) co_return std::nullopt;
    const std::string& data = piece.data;
    // Tested before appending, so the body never grows past the limit. A body of exactly the limit
    // is still accepted.
    if (body.size() + data.size() > kChecksumFileLimit) co_return std::nullopt;
    body.append(data.data(), data.size());
  }
  co_return parse_checksum_file_body(body);
}

asio::awaitable<std::optional<ExpectedChecksum>> find_checksum_file(const JobServices& services, const std::string& url,
                                                                    const HeaderList& headers) {
  // Candidates are tried one after another and the first that yields a checksum wins. Each has its
  // own 6 s, so three silent ones can hold the job for about 18 s.
  for (const auto& candidate : checksum_file_candidates(url)) {
    auto address = Url::parse(candidate);
    if (!address) continue;
    auto found = co_await try_checksum_file(services, *address, headers);
    if (found) co_return found;
  }
  co_return std::nullopt;
}

void mark_completed(const JobServices& services, JobEntry& entry) {
  const std::int64_t now = unix_now();
  change_status(services, entry, StatusEvent::Completed, now, [&](DownloadJob& j) {
    // Done is the whole file: a stream's segments may add up to more than the file
    // made of them.
    std::uint64_t written = 0;
    for (const auto& c : j.chunks) written += c.written;
    // A known total wins over the sum: with a total of 100 and segments adding up to 110, the job
    // shows 100. Without a total the count is only ever raised.
    if (j.total_bytes) {
      j.downloaded_bytes = *j.total_bytes;
    } else if (written > j.downloaded_bytes) {
      j.downloaded_bytes = written;
    }
    if (j.auto_delete_after_secs) {
      constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
      // The largest delay that can still be added to `now` without overflow. A delay of 3600 at
      // 1700000000 gives 1700003600; one that reaches or passes the room is held at the largest
      // time instead of wrapping to a negative one.
      const auto room = static_cast<std::uint64_t>(kMax - now);
      j.delete_after =
          *j.auto_delete_after_secs >= room ? kMax : now + static_cast<std::int64_t>(*j.auto_delete_after_secs);
    }
    logger("wendrill_core::post")->info(with_fields("download completed", "id", j.id.to_string(), "path", j.save_path));
  });
}

// What the steps read of the record as post-processing starts.
struct Finished {
  std::string save_path;
  std::string url;
  HeaderList headers;
  std::optional<std::string> expected_text;
};

Finished read_finished(JobEntry& entry) {
  // Copies everything under one lock, so the later steps can await without holding it and see
  // values that belong together.
  std::lock_guard lock(entry.mutex);
  return Finished{entry.job.save_path, request_link(entry), entry.job.headers, entry.job.expected_checksum};
}

// Hashes the file when a checksum is expected (given, or found beside the link) or always
// asked for, and keeps the digest and whether it matched in the record.
asio::awaitable<void> verify_checksum(const JobServices& services, JobEntry& entry, const PostOptions& options,
                                      const Finished& finished) {
  auto log = logger("wendrill_core::post");
  std::optional<ExpectedChecksum> expected;
  if (finished.expected_text) expected = parse_expected_checksum(*finished.expected_text);
  // Also reached when the job has a checksum text that gave no expected checksum.
  if (!expected && options.auto_find_checksum) {
    expected = co_await find_checksum_file(services, finished.url, finished.headers);
  }
  const fs::path hashed_path = finished.save_path;
  auto read_size = [hashed_path] {
    std::error_code ec;
    // A size that cannot be read counts as 0 here and does not end the step; the hashing itself
    // then reports a file that cannot be opened.
    const auto n = fs::file_size(hashed_path, ec);
    return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(n);
  };
  auto size = co_await blocking_call(services.runtime(), std::move(read_size));
  const std::uint64_t file_size = size ? *size : 0;
  const auto algo = checksum_to_compute(expected, options.always_checksum, file_size);
  if (!algo) co_return;
  set_job_phase(services, entry, "Verifying checksum");
  const ChecksumAlgo a = *algo;
  // Path and algorithm are captured by value, so the work on the other thread does not depend on
  // this coroutine's locals.
  auto hash = [hashed_path, a] { return hash_file(hashed_path, a); };
  auto digest = co_await blocking_call(services.runtime(), std::move(hash));
  if (!digest) {
    log->warn(with_fields("could not hash file", "error", error_message(digest.error())));
    co_return;
  }
  const std::string_view state = checksum_state(expected, *digest);
  {
    // Digest and state are written under one lock, so a reader that takes it never sees a new
    // digest beside an old state.
    std::lock_guard lock(entry.mutex);
    entry.job.checksum = checksum_text(a, *digest);
    entry.job.checksum_state = std::string(state);
  }
  // A mismatch is recorded and logged but does not stop the job: sorting, scanning and completion
  // still follow.
  if (state == kChecksumMismatch) log->warn(with_fields("checksum mismatch", "path", finished.save_path));
}

// Moves the file into the folder its type is sorted to, when the job asks for it. Where
// the file is now.
asio::awaitable<fs::path> sort_by_type(const JobServices& services, JobEntry& entry, const PostOptions& options,
                                       fs::path current) {
  bool sort = false;
  std::string filename;
  {
    std::lock_guard lock(entry.mutex);
    sort = entry.job.auto_sort;
    filename = entry.job.filename;
  }
  if (!sort || !options.default_dir) co_return current;
  auto rules = options.sort_rules;
  auto dir = options.default_dir;
  auto sort_file = [rules, dir, current, filename] { return file_by_type(rules, dir, current, filename); };
  auto moved = co_await blocking_call(services.runtime(), std::move(sort_file));
  // The outer test covers a call that failed, the inner one a file that was not moved. Both keep
  // the old path, and the record stays as it is.
  if (!moved || !*moved) co_return current;
  logger("wendrill_core::post")->info(with_fields("filed by type", "from", current.string(), "to", (*moved)->string()));
  current = **moved;
  std::lock_guard lock(entry.mutex);
  // The record's strings end up in JSON text, so they are made valid UTF-8. The returned path
  // keeps its own bytes, because the scan has to open the real file.
  entry.job.save_path = json::make_valid_utf8(current.string());
  if (current.has_filename()) entry.job.filename = json::make_valid_utf8(current.filename().string());
  co_return current;
}

asio::awaitable<void> scan_for_threats(const JobServices& services, JobEntry& entry, fs::path current) {
  set_job_phase(services, entry, "Scanning for threats");
  {
    // Set before the scan starts, so that the job shows "scanning" while the scanner runs, which
    // has no practical time limit.
    std::lock_guard lock(entry.mutex);
    entry.job.scan_state = std::string(kScanScanning);
  }
  auto scan = [current] { return defender_scan(current); };
  auto verdict = co_await blocking_call(services.runtime(), std::move(scan));
  std::lock_guard lock(entry.mutex);
  entry.job.scan_state = std::string(scan_state_text(verdict ? *verdict : ScanVerdict::Unavailable));
}

}  // namespace

// Both parameters are taken by value and live in the coroutine frame. The helpers hold only
// references to them, which is sound because each helper is awaited here.
asio::awaitable<void> post_process(JobServices services, JobEntryPtr entry) {
  const PostOptions options = services.post_options();
  set_job_phase(services, *entry, std::nullopt);
  const Finished finished = read_finished(*entry);
  // Has to run before sorting, since it opens the file at the path copied above, and sorting may
  // move it away.
  co_await verify_checksum(services, *entry, options, finished);
  const fs::path current = co_await sort_by_type(services, *entry, options, finished.save_path);
  if (options.scan_defender) co_await scan_for_threats(services, *entry, current);
  mark_completed(services, *entry);
}

}  // namespace wendrill_core
