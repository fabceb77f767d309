#include "hls/playlist.h"

#include "base/ascii.h"
#include "base/white_space.h"

#include <fmt/format.h>

#include <algorithm>

namespace wendrill_core {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

const std::string* find_attr(const AttributeList& attrs, const char* name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? nullptr : &it->second;
}

CoreResult<Url> resolve(const Url& base, std::string_view reference) { return base.join(reference); }

CoreResult<Playlist> parse_master(const std::vector<std::string_view>& lines, const Url& base) {
  struct Pending {
    std::uint64_t bandwidth;
    std::optional<std::string> audio;
  };
  MasterPlaylist master;
  std::optional<Pending> pending;
  for (std::string_view line : lines) {
    if (starts_with(line, "#EXT-X-STREAM-INF:")) {
      AttributeList attrs = parse_attribute_list(line.substr(18));
      Pending p{0, std::nullopt};
      if (const auto* bw = find_attr(attrs, "BANDWIDTH")) p.bandwidth = parse_playlist_number(*bw).value_or(0);
      if (const auto* audio = find_attr(attrs, "AUDIO")) p.audio = *audio;
      pending = std::move(p);
    } else if (starts_with(line, "#EXT-X-MEDIA:")) {
      AttributeList attrs = parse_attribute_list(line.substr(13));
      const auto* type = find_attr(attrs, "TYPE");
      const auto* group = find_attr(attrs, "GROUP-ID");
      const auto* uri = find_attr(attrs, "URI");
      if (!type || to_upper_ascii(*type) != "AUDIO" || !group) continue;
      // A rendition without a URI is kept: when it is the one chosen, the variant carries
      // the sound itself.
      std::optional<Url> url;
      if (uri) {
        auto resolved = resolve(base, *uri);
        if (!resolved) return fail(std::move(resolved).error());
        url = std::move(*resolved);
      }
      const auto* def = find_attr(attrs, "DEFAULT");
      master.audio_groups[*group].push_back({std::move(url), def && to_upper_ascii(*def) == "YES"});
    } else if (starts_with(line, "#")) {
      continue;
    } else if (pending) {
      auto url = resolve(base, line);
      if (!url) return fail(std::move(url).error());
      master.variants.push_back({std::move(*url), std::move(pending->audio), pending->bandwidth});
      pending.reset();
    }
  }
  if (master.variants.empty()) return fail(CoreError::other("playlist lists no streams"));
  return Playlist(std::move(master));
}

// A tag line as an error message shows it: cut short, never inside a UTF-8 sequence.
std::string quoted_line(std::string_view line) {
  constexpr std::size_t kShown = 120;
  if (line.size() <= kShown) return fmt::format("\"{}\"", line);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("\"{}…\"", line.substr(0, cut));
}

CoreError malformed_byte_range(std::string_view line) {
  return CoreError::other("the playlist has a malformed byte range: " + quoted_line(line));
}

// The keys in force, one per KEYFORMAT: the identity format's is the one this program can
// use; a key of another format only matters for a segment the identity one leaves clear.
struct KeyState {
  // Identity: none, a usable AES-128 key, or why its key cannot be used.
  std::shared_ptr<const SegmentKey> key;
  std::optional<CoreError> unusable;
  std::map<std::string, std::string> other_formats;  // KEYFORMAT to its METHOD

  void clear() {
    key.reset();
    unusable.reset();
    other_formats.clear();
  }

  CoreResult<std::shared_ptr<const SegmentKey>> for_segment() const {
    if (unusable) return fail(*unusable);
    if (key || other_formats.empty()) return key;
    const auto& [format, method] = *other_formats.begin();
    return fail(CoreError::other(fmt::format(
        "this stream uses {} encryption with keys of the {} format, which is not supported", method, format)));
  }
};

bool is_identity_format(const std::string* format) { return !format || to_lower_ascii(*format) == "identity"; }

CoreResult<void> read_key(std::string_view rest, const Url& base, KeyState& state) {
  AttributeList attrs = parse_attribute_list(rest);
  const auto* method = find_attr(attrs, "METHOD");
  const std::string m = method ? to_upper_ascii(*method) : std::string();
  if (m == "NONE") {
    state.clear();
    return {};
  }
  const auto* format = find_attr(attrs, "KEYFORMAT");
  if (!is_identity_format(format)) {
    if (method) {
      state.other_formats[*format] = m;
    } else {
      state.other_formats.erase(*format);
    }
    return {};
  }
  state.key.reset();
  state.unusable.reset();
  if (!method) return {};
  if (m != "AES-128") {
    state.unusable = CoreError::other(fmt::format("this stream uses {} encryption, which is not supported", m));
    return {};
  }
  const auto* uri = find_attr(attrs, "URI");
  if (!uri) {
    state.unusable = CoreError::other("encrypted stream has no key address");
    return {};
  }
  auto url = resolve(base, *uri);
  if (!url) return fail(std::move(url).error());
  std::optional<Iv> iv;
  if (const auto* v = find_attr(attrs, "IV")) iv = parse_iv(*v);
  state.key = std::make_shared<const SegmentKey>(SegmentKey{std::move(*url), iv});
  return {};
}

CoreResult<std::optional<InitSection>> read_map(std::string_view line, const Url& base) {
  AttributeList attrs = parse_attribute_list(line.substr(11));
  const auto* uri = find_attr(attrs, "URI");
  if (!uri) return std::optional<InitSection>();
  auto url = resolve(base, *uri);
  if (!url) return fail(std::move(url).error());
  InitSection init{std::move(*url), std::nullopt};
  if (const auto* br = find_attr(attrs, "BYTERANGE")) {
    init.byte_range = parse_byte_range(*br, 0);
    if (!init.byte_range) return fail(malformed_byte_range(line));
  }
  return std::optional<InitSection>(std::move(init));
}

// The entry of `init` in the playlist's sections, added when it is new.
std::size_t init_index(MediaPlaylist& media, const InitSection& init) {
  for (std::size_t i = 0; i < media.inits.size(); ++i)
    if (media.inits[i] == init) return i;
  media.inits.push_back(init);
  return media.inits.size() - 1;
}

CoreResult<Playlist> parse_media(const std::vector<std::string_view>& lines, const Url& base) {
  MediaPlaylist media;
  KeyState keys;
  std::optional<InitSection> init;
  std::optional<ByteRange> pending_range;
  std::uint64_t default_offset = 0;
  std::uint64_t sequence = 0;
  bool segment_pending = false;
  for (std::string_view line : lines) {
    if (starts_with(line, "#EXT-X-MEDIA-SEQUENCE:")) {
      sequence = parse_playlist_number(trim_white_space(line.substr(22))).value_or(0);
    } else if (starts_with(line, "#EXT-X-ENDLIST")) {
      media.ended = true;
    } else if (starts_with(line, "#EXT-X-KEY:")) {
      auto read = read_key(line.substr(11), base, keys);
      if (!read) return fail(std::move(read).error());
    } else if (starts_with(line, "#EXT-X-MAP:")) {
      auto map = read_map(line, base);
      if (!map) return fail(std::move(map).error());
      if (*map) init = std::move(*map);
    } else if (starts_with(line, "#EXT-X-BYTERANGE:")) {
      pending_range = parse_byte_range(line.substr(17), default_offset);
      // A malformed range must not turn into the whole resource.
      if (!pending_range) return fail(malformed_byte_range(line));
    } else if (starts_with(line, "#EXTINF")) {
      segment_pending = true;
    } else if (!starts_with(line, "#")) {
      // Every address line is a segment, the way players read one without its #EXTINF.
      auto url = resolve(base, line);
      if (!url) return fail(std::move(url).error());
      auto key = keys.for_segment();
      if (!key) return fail(std::move(key).error());
      MediaSegment seg{std::move(*url), pending_range, std::move(*key), sequence, std::nullopt};
      if (init) seg.init = init_index(media, *init);
      pending_range.reset();
      if (seg.byte_range) {
        std::uint64_t end = seg.byte_range->offset + seg.byte_range->length;
        default_offset = end < seg.byte_range->offset ? UINT64_MAX : end;
      }
      media.segments.push_back(std::move(seg));
      ++sequence;
      if (!segment_pending) ++media.segments_without_extinf;
      segment_pending = false;
    }
  }
  if (media.segments.empty()) return fail(CoreError::other("playlist has no segments"));
  return Playlist(std::move(media));
}

// A master playlist lists its variants on #EXT-X-STREAM-INF lines; the name inside a
// comment line names none.
bool lists_variants(const std::vector<std::string_view>& lines) {
  return std::any_of(lines.begin(), lines.end(),
                     [](std::string_view line) { return starts_with(line, "#EXT-X-STREAM-INF:"); });
}

}  // namespace

std::optional<std::uint64_t> parse_playlist_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<Iv> parse_iv(std::string_view value) {
  std::string_view v = trim_white_space(value);
  while (starts_with(v, "0x")) v.remove_prefix(2);
  while (starts_with(v, "0X")) v.remove_prefix(2);
  if (v.empty() || v.size() > 32) return std::nullopt;
  std::string digits(32 - v.size(), '0');
  digits += v;
  Iv iv{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_digit_value(digits[2 * i]);
    int lo = hex_digit_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    iv[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return iv;
}

AttributeList parse_attribute_list(std::string_view text) {
  AttributeList attrs;
  std::string name, value;
  bool reading_value = false;
  bool quoted = false;
  auto store = [&] {
    std::string_view n = trim_white_space(name);
    if (!n.empty()) {
      std::string_view v = trim_white_space(value);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      attrs[to_upper_ascii(n)] = std::string(v);
    }
    name.clear();
    value.clear();
    reading_value = false;
  };
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      value.push_back(c);
    } else if (c == ',' && !quoted) {
      store();
    } else if (c == '=' && !quoted && !reading_value) {
      reading_value = true;
    } else if (reading_value) {
      value.push_back(c);
    } else {
      name.push_back(c);
    }
  }
  store();
  return attrs;
}

std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t default_offset) {
  size_t at = value.find('@');
  auto length = parse_playlist_number(trim_white_space(value.substr(0, at)));
  if (!length) return std::nullopt;
  std::uint64_t offset = default_offset;
  if (at != std::string_view::npos) {
    auto o = parse_playlist_number(trim_white_space(value.substr(at + 1)));
    if (!o) return std::nullopt;
    offset = *o;
  }
  return ByteRange{offset, *length};
}

CoreResult<Playlist> parse_playlist(std::string_view text, const Url& base) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (starts_with(text, kBom)) text.remove_prefix(kBom.size());
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  if (!starts_with(text, "#EXTM3U")) return fail(CoreError::other("not an HLS playlist"));

  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim_white_space(text.substr(0, nl));
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lists_variants(lines) ? parse_master(lines, base) : parse_media(lines, base);
}

CoreResult<std::vector<StreamTrack>> reject_live_stream(std::vector<StreamTrack> tracks) {
  for (const auto& t : tracks)
    if (!t.playlist.ended)
      return fail(CoreError::other("this is a live stream; only finished videos can be downloaded"));
  return tracks;
}

CoreResult<Variant> require_playlist_streams(std::optional<Variant> best) {
  if (!best) return fail(CoreError::other("playlist lists no streams"));
  return std::move(*best);
}

CoreError nested_master_error() { return CoreError::other("unexpected nested master playlist"); }

std::optional<Variant> best_variant(const MasterPlaylist& master) {
  const Variant* best = nullptr;
  for (const auto& v : master.variants)
    if (!best || v.bandwidth >= best->bandwidth) best = &v;
  if (!best) return std::nullopt;
  return *best;
}

std::optional<AudioRendition> choose_audio(const MasterPlaylist& master, const Variant& variant) {
  if (!variant.audio) return std::nullopt;
  auto it = master.audio_groups.find(*variant.audio);
  if (it == master.audio_groups.end() || it->second.empty()) return std::nullopt;
  for (const auto& r : it->second)
    if (r.is_default) return r;
  return it->second.front();
}

std::vector<SegmentRun> segment_runs(const MediaPlaylist& playlist) {
  std::vector<SegmentRun> runs;
  for (std::size_t i = 0; i < playlist.segments.size(); ++i) {
    const auto& init = playlist.segments[i].init;
    if (runs.empty() || runs.back().init != init) runs.push_back({init, i, 0});
    ++runs.back().count;
  }
  return runs;
}

std::string_view stream_container(const MediaPlaylist& video) { return video.inits.empty() ? "ts" : "mp4"; }

}  // namespace wendrill_core
