#pragma once
// The network steps of a stream download after its set-up: every AES-128 key once, each
// track's initialisation section into the work folder, and one segment into its file
// (pause and cancel, both speed limits, live byte counts, stall deadline, decryption, a
// file that is complete or absent, retries).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/job_services.h"
#include "engine/link_probe.h"
#include "engine/output_file.h"
#include "transfer/range_book.h"
#include "hls/playlist.h"
#include "hls/stream_sources.h"

namespace wendrill_core {

// Key URL text to the key's bytes.
using KeyTable = std::map<std::string, std::vector<std::uint8_t>>;

struct SegmentWork {
  std::optional<ByteRange> byte_range;
  Url uri;
  std::shared_ptr<const SegmentKey> key;
  std::uint64_t sequence = 0;
  std::size_t track = 0;       // 0 video, 1 audio
  std::filesystem::path file;  // in the work folder
  std::size_t global = 0;      // position in the segment table, its slot in the book
};

// Shared by every transfer of one download.
struct TransferContext {
  JobServices services;
  JobEntryPtr entry;
  HeaderList headers;
  std::shared_ptr<const KeyTable> keys;
  // The run's segment table: which segments are pending and which are whole.
  std::shared_ptr<RangeBook> book;
  std::chrono::milliseconds stall{20000};
  std::chrono::milliseconds retry_step{400};
  // The files ranged segments are cut from; an answer from another file ends the run.
  std::shared_ptr<RangeSources> sources;
  // The work folder, held open: segments go into it by name, wherever its path leads now.
  std::shared_ptr<const FolderHandle> work;
};

inline constexpr std::uint32_t kSegmentRetries = 3;

// Waits while the job is paused, woken by the resume or the cancel itself; Cancelled once
// it is cancelled.
boost::asio::awaitable<CoreResult<void>> wait_while_paused(JobEntryPtr entry);

boost::asio::awaitable<CoreResult<KeyTable>> fetch_stream_keys(HttpClient client, HeaderList headers,
                                                               const std::vector<StreamTrack>& tracks,
                                                               std::chrono::milliseconds stall);

// Fetches each missing "init_<k>" into the work folder; a file left by an earlier run is
// kept as it is (a link, or a file with another name, is fetched again). A ranged section
// is checked against `sources` like a ranged segment.
boost::asio::awaitable<CoreResult<void>> fetch_init_sections(JobServices services, HeaderList headers,
                                                             const std::vector<StreamTrack>& tracks,
                                                             std::shared_ptr<const FolderHandle> work,
                                                             std::chrono::milliseconds stall,
                                                             std::shared_ptr<RangeSources> sources);

// Adds If-Range for a ranged request of `key` when its file is known (replacing one among
// the job's headers), and says whether it did.
bool add_if_range(HttpRequest& req, const RangeSources& sources, const std::string& key);
// How often a ranged request is sent in all while its answers name the known file by
// another ETag (a balancer's nodes); after that the file counts as changed.
inline constexpr int kTagAsks = 4;
// Checks a ranged answer against `sources`, saving a new file's validators before any of
// its bytes are kept; the stream's changed error when it comes from another file. False
// when it named the file by another ETag and `may_ask_again`: the caller asks again.
boost::asio::awaitable<CoreResult<bool>> check_range_source(const JobServices& services,
                                                            std::shared_ptr<RangeSources> sources,
                                                            const std::string& key, const HttpResponse& resp,
                                                            bool sent_if_range, bool may_ask_again);

boost::asio::awaitable<CoreResult<void>> transfer_segment(std::shared_ptr<const TransferContext> ctx,
                                                          const SegmentWork& work);

}  // namespace wendrill_core
