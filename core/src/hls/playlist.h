#pragma once
// The HLS playlist model and its parser: a master playlist (variant streams
// and audio groups) or a media playlist (segments with byte ranges, keys and
// the initialisation section each one needs). Pure computation: no network, no files.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core_error.h"
#include "http/url.h"

namespace wendrill_core {

struct ByteRange {
  std::uint64_t offset = 0;  // first byte
  std::uint64_t length = 0;  // number of bytes
  bool operator==(const ByteRange&) const = default;
};

using Iv = std::array<std::uint8_t, 16>;

struct SegmentKey {
  Url uri;               // address of the AES-128 key
  std::optional<Iv> iv;  // none: derived from the segment's sequence number
};

struct InitSection {
  Url uri;
  std::optional<ByteRange> byte_range;
  bool operator==(const InitSection&) const = default;
};

struct MediaSegment {
  Url uri;
  std::optional<ByteRange> byte_range;    // none: the whole resource
  std::shared_ptr<const SegmentKey> key;  // shared by the segments after one key tag
  std::uint64_t sequence = 0;             // media sequence number
  // Index into the playlist's `inits`: the EXT-X-MAP in force where the segment is
  // listed. None: the segment stands without one (no EXT-X-MAP before it).
  std::optional<std::size_t> init;
};

struct MediaPlaylist {
  std::vector<MediaSegment> segments;  // never empty
  // Every distinct initialisation section some segment needs, in the order first needed;
  // an EXT-X-MAP that names one already listed shares its entry.
  std::vector<InitSection> inits;
  bool ended = false;  // EXT-X-ENDLIST seen
  // Address lines that had no #EXTINF before them; they are segments all the same.
  std::size_t segments_without_extinf = 0;
};

// Consecutive segments of one playlist that share one initialisation section (or none):
// their bytes joined after it play as one piece.
struct SegmentRun {
  std::optional<std::size_t> init;  // index into `inits`
  std::size_t first = 0;            // the run's first segment
  std::size_t count = 0;
  bool operator==(const SegmentRun&) const = default;
};
// The runs in playlist order; one run when the section never changes.
std::vector<SegmentRun> segment_runs(const MediaPlaylist& playlist);

struct Variant {
  Url uri;
  std::optional<std::string> audio;  // AUDIO group id
  std::uint64_t bandwidth = 0;
};

struct AudioRendition {
  // None: the rendition's sound is inside the variant streams themselves, not a track of
  // its own.
  std::optional<Url> uri;
  bool is_default = false;
};

struct MasterPlaylist {
  std::vector<Variant> variants;  // never empty
  std::map<std::string, std::vector<AudioRendition>> audio_groups;
};

using Playlist = std::variant<MasterPlaylist, MediaPlaylist>;

// One media playlist chosen for download: "v" video, "a" separate audio.
struct StreamTrack {
  std::string label;
  MediaPlaylist playlist;
};

// Attribute name (upper-case ASCII) to value.
using AttributeList = std::map<std::string, std::string>;

CoreResult<Playlist> parse_playlist(std::string_view text, const Url& base);
AttributeList parse_attribute_list(std::string_view text);
// "length[@offset]"; without an offset `default_offset` is used.
std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t default_offset);
// Decimal digits with an optional leading "+"; anything else gives none.
std::optional<std::uint64_t> parse_playlist_number(std::string_view text);
// The IV attribute: optional 0x/0X prefixes, 1 to 32 hex digits.
std::optional<Iv> parse_iv(std::string_view value);

CoreResult<std::vector<StreamTrack>> reject_live_stream(std::vector<StreamTrack> tracks);
CoreResult<Variant> require_playlist_streams(std::optional<Variant> best);
CoreError nested_master_error();

// The variant with the highest bandwidth; among equals the last listed.
std::optional<Variant> best_variant(const MasterPlaylist& master);
// The variant's audio rendition: the first default one of its group, else
// the group's first; none when the variant names no group or an unknown one. A chosen
// rendition without a URI means the sound is in the variant: no separate track.
std::optional<AudioRendition> choose_audio(const MasterPlaylist& master, const Variant& variant);
// "mp4" when a segment of the video track has an initialisation section, else "ts".
std::string_view stream_container(const MediaPlaylist& video);

}  // namespace wendrill_core
