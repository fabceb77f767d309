#pragma once
// What a stream's later runs compare with, kept in its work folder: the segment addresses
// its table was made for ("segments"), and, for segments cut from one file by byte ranges,
// the validators and size that file first answered with ("sources"). A stream replaced on
// the server while paused or between runs would otherwise be joined from both versions:
// its ranged requests carry If-Range with these validators, and an answer from another
// file ends the run as changed.
//
// RangeSources is shared by the transfers of one run: its members may be called from any
// thread (one mutex); load and save touch the file system, so they run on the blocking pool.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/core_error.h"
#include "engine/output_file.h"
#include "transfer/served_file.h"
#include "hls/playlist.h"
#include "http/headers.h"

namespace wendrill_core {

inline constexpr const char* kStreamChangedText = "the stream changed since this download started";

// The address a segment file is known by across runs: its path without the host, the
// query or the fragment, so a fresh link to another node or with new tokens is the same.
std::string source_key(const Url& url);

// One line per segment, the tracks in order: the address key and the byte range.
std::string stream_addresses(const std::vector<StreamTrack>& tracks);
// Compares the tracks with the addresses the work folder keeps, writing them when none
// are kept. False when they differ (the playlist now names other segments).
CoreResult<bool> same_stream_addresses(const FolderHandle& work, const std::vector<StreamTrack>& tracks);

class RangeSources {
 public:
  enum class Verdict : std::uint8_t { Same, New, Changed, OtherTag };

  // The sources kept in the work folder `work` (none kept: an empty set), which they are
  // saved into through its descriptor.
  static std::shared_ptr<RangeSources> load(std::shared_ptr<const FolderHandle> work);

  // The If-Range value for a ranged request of `key`; none while nothing is known of it.
  std::optional<std::string> if_range(const std::string& key) const;
  // Looks at a 2xx answer to a ranged request of `key`: New for the first answer of that
  // file (kept, to be saved), Changed when it shows another file than the first one did
  // (and from then on changed() is true), else Same. An answer naming the same date and
  // size by another ETag (nodes behind a balancer) is OtherTag, to be asked again; once
  // the first ETag comes back after one, that file is asked for and compared by its date.
  Verdict check(const std::string& key, int status, const HeaderMap& headers, bool sent_if_range);
  bool changed() const;
  // Writes what is known into the work folder (aside, then renamed over).
  CoreResult<void> save() const;

 private:
  explicit RangeSources(std::shared_ptr<const FolderHandle> work) : work_(std::move(work)) {}
  std::shared_ptr<const FolderHandle> work_;
  mutable std::mutex mu_;
  std::map<std::string, ServedFile> known_;
  struct Tags {
    bool other_seen = false;  // an answer named the file by another ETag
    bool by_date = false;     // then the first ETag came back
  };
  std::map<std::string, Tags> tags_;
  bool changed_ = false;
  mutable std::mutex save_mu_;  // one save at a time, so an older copy never lands last
};

}  // namespace wendrill_core
