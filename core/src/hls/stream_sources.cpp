/*
 * Remembers in a work folder which segments a stream had and which files served its byte ranges,
 * so that later runs can tell a changed stream. same_stream_addresses writes its text once and
 * afterwards only compares with it. RangeSources loads its records, hands out If-Range values,
 * judges answers through check and writes the records back on save. Its first record of a file
 * stays the reference for later answers.
 */
#include "hls/stream_sources.h"

#include <charconv>
#include <sstream>

#include "base/small_file.h"
#include "engine/file_naming.h"
#include "http/header_check.h"

namespace wendrill_core {

namespace fs = std::filesystem;

namespace {

// One record reads "source /v/a.ts", then optional lines such as "total 9000". The source line has
// to come first, since load attaches the others to the last source seen.
constexpr std::string_view kSource = "source ";
constexpr std::string_view kEtag = "etag ";
constexpr std::string_view kLastModified = "last-modified ";
constexpr std::string_view kTotal = "total ";

constexpr const char* kAddressesName = "segments";
constexpr const char* kSourcesName = "sources";

bool one_line(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

// A range at offset 1000 of length 500 gives "/v/a.ts 1000 500"; without a range the line is the
// path alone.
void add_address(std::string& out, const Url& uri, const std::optional<ByteRange>& range) {
  out += source_key(uri);
  if (range) {
    out += ' ';
    out += std::to_string(range->offset);
    out += ' ';
    out += std::to_string(range->length);
  }
  out += '\n';
}

}  // namespace

std::string source_key(const Url& url) { return url.path(); }

std::string stream_addresses(const std::vector<StreamTrack>& tracks) {
  std::string out;
  for (const auto& t : tracks) {
    out += "track ";
    out += t.label;
    out += '\n';
    for (const auto& init : t.playlist.inits) {
      out += "init ";
      add_address(out, init.uri, init.byte_range);
    }
    // When the section never changes every segment has it; else each line names its own.
    const bool sections_change = segment_runs(t.playlist).size() > 1;
    for (const auto& s : t.playlist.segments) {
      add_address(out, s.uri, s.byte_range);
      if (sections_change) {
        // Takes back the line end add_address wrote, so that "/v/a.ts" becomes "/v/a.ts init 1" on
        // one line.
        out.pop_back();
        out += s.init ? " init " + std::to_string(*s.init) + "\n" : " no init\n";
      }
    }
  }
  return out;
}

// The whole text is compared, so order counts, and any change to the format of stream_addresses
// makes the lists kept by earlier runs differ. A differing list is left as it was.
CoreResult<bool> same_stream_addresses(const FolderHandle& work, const std::vector<StreamTrack>& tracks) {
  const std::string now = stream_addresses(tracks);
  const auto kept = read_small_file_at(work.fd(), kAddressesName);
  if (kept) return *kept == now;
  auto written = replace_small_file_at(work.fd(), work.path(), kAddressesName, now);
  if (!written) return fail(std::move(written).error());
  return true;
}

std::shared_ptr<RangeSources> RangeSources::load(std::shared_ptr<const FolderHandle> work) {
  const auto text = read_small_file_at(work->fd(), kSourcesName);
  auto sources = std::shared_ptr<RangeSources>(new RangeSources(std::move(work)));
  if (!text) return sources;
  std::istringstream in(*text);
  // Points into the map, whose elements stay where they are as others are added. Lines before the
  // first source are skipped.
  ServedFile* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    std::string_view v(line);
    if (v.starts_with(kSource)) {
      current = &sources->known_[std::string(v.substr(kSource.size()))];
    } else if (!current) {
      continue;
    } else if (v.starts_with(kEtag)) {
      // A validator may go out as a request's If-Range: one that could not be sent is dropped.
      if (const auto etag = v.substr(kEtag.size()); is_valid_header_value(etag))
        current->validators.etag = std::string(etag);
    } else if (v.starts_with(kLastModified)) {
      if (const auto date = v.substr(kLastModified.size()); is_valid_header_value(date)) {
        current->validators.last_modified = std::string(date);
      }
    } else if (v.starts_with(kTotal)) {
      std::uint64_t n = 0;
      const auto digits = v.substr(kTotal.size());
      // Without leading digits, or with a number too large for 64 bits, the total stays unset.
      if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec == std::errc{}) current->total = n;
    }
  }
  return sources;
}

// The date is used only once check has set by_date for the key; until then the choice is left to
// if_range_value.
std::optional<std::string> RangeSources::if_range(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = known_.find(key);
  if (it == known_.end()) return std::nullopt;
  if (auto t = tags_.find(key); t != tags_.end() && t->second.by_date && it->second.validators.last_modified) {
    return it->second.validators.last_modified;
  }
  return if_range_value(it->second.validators);
}

RangeSources::Verdict RangeSources::check(const std::string& key, int status, const HeaderMap& headers,
                                          bool sent_if_range) {
  std::lock_guard lock(mu_);
  auto it = known_.find(key);
  if (it == known_.end()) {
    const ResponseInfo info = read_response_headers(headers, std::nullopt);
    ServedFile first{info.validators, std::nullopt};
    // A 206 carries only a part, so its length is not the file's: "bytes 0-999/9000" gives 9000,
    // not 1000.
    first.total = status == 206 ? content_range_total(header_text(headers, "Content-Range")) : info.total_bytes;
    known_.emplace(key, std::move(first));
    return Verdict::New;
  }
  Tags& tags = tags_[key];
  // A copy, so dropping the ETag for this one comparison leaves it in known_, from where save
  // writes it.
  ServedFile known = it->second;
  if (tags.by_date) known.validators.etag.reset();
  const AnswerMatch m = match_answer(known, status, headers, sent_if_range);
  if (m.match == FileMatch::Same) {
    if (tags.other_seen && m.known_tag) tags.by_date = true;
    return Verdict::Same;
  }
  if (m.match == FileMatch::OtherTag) {
    tags.other_seen = true;
    return Verdict::OtherTag;
  }
  // Never set back, so one changed file marks the whole object for the rest of its life.
  changed_ = true;
  return Verdict::Changed;
}

bool RangeSources::changed() const {
  std::lock_guard lock(mu_);
  return changed_;
}

// The file is written after mu_ is released, so transfers calling check do not wait for the disk.
// The tags are not saved: a later run starts by comparing ETags again.
CoreResult<void> RangeSources::save() const {
  std::lock_guard saving(save_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, file] : known_) {
      // The whole record is left out, since a line break in the key would split it and load would
      // read a shortened key.
      if (!one_line(key)) continue;
      text.append(kSource).append(key).append("\n");
      const FileValidators& v = file.validators;
      if (v.etag && one_line(*v.etag)) text.append(kEtag).append(*v.etag).append("\n");
      if (v.last_modified && one_line(*v.last_modified)) {
        text.append(kLastModified).append(*v.last_modified).append("\n");
      }
      if (file.total) text.append(kTotal).append(std::to_string(*file.total)).append("\n");
    }
  }
  return replace_small_file_at(work_->fd(), work_->path(), kSourcesName, text);
}

}  // namespace wendrill_core
