// The playlist reader over any text a server may send. It reads the same text to the same
// playlist every time, a playlist it gives is never empty, every address in it is an
// http(s) link resolved against the playlist's own, and every segment's initialisation
// section is one it lists.
#include <cstdint>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "hls/playlist.h"

using namespace wendrill_core;
using wendrill_fuzz::expect;

namespace {

// The link is parsed once, on the first call, and shared by every later input. Both reads of a
// text resolve against this one object, so a difference between them cannot come from the base.
const Url& base() {
  static const Url url = *Url::parse("http://127.0.0.1/streams/index.m3u8?token=1");
  return url;
}

void expect_link(const Url& url) {
  expect(url.scheme() == "http" || url.scheme() == "https", "a playlist address is not an http(s) link", url.str());
  expect(!url.host().empty(), "a playlist address has no host", url.str());
}

bool same_range(const std::optional<ByteRange>& a, const std::optional<ByteRange>& b) { return a == b; }

// The sizes are compared before the loop because it indexes b with positions taken from a. A
// mismatch aborts inside expect, so the loop runs only over lists of equal length.
void expect_same(const MediaPlaylist& a, const MediaPlaylist& b) {
  expect(a.segments.size() == b.segments.size() && a.ended == b.ended && a.inits == b.inits &&
             a.segments_without_extinf == b.segments_without_extinf,
         "a second read gave another media playlist");
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const auto& x = a.segments[i];
    const auto& y = b.segments[i];
    // For the key, only its presence is compared here, not the pointer. Once this holds, a key in
    // x means there is one in y, which the next check needs before it dereferences both.
    expect(x.uri == y.uri && same_range(x.byte_range, y.byte_range) && x.sequence == y.sequence && x.init == y.init &&
               (x.key == nullptr) == (y.key == nullptr),
           "a second read gave other segments", x.uri.str());
    if (x.key) expect(x.key->uri == y.key->uri && x.key->iv == y.key->iv, "a second read gave another key");
  }
}

void expect_same(const MasterPlaylist& a, const MasterPlaylist& b) {
  expect(a.variants.size() == b.variants.size() && a.audio_groups.size() == b.audio_groups.size(),
         "a second read gave another master playlist");
  for (std::size_t i = 0; i < a.variants.size(); ++i) {
    expect(a.variants[i].uri == b.variants[i].uri && a.variants[i].audio == b.variants[i].audio &&
               a.variants[i].bandwidth == b.variants[i].bandwidth,
           "a second read gave other variants");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = wendrill_fuzz::as_text(data, size);
  auto first = parse_playlist(text, base());
  auto again = parse_playlist(text, base());
  // Both reads must agree on success first: the branch below takes the error of the second read,
  // and the code after it dereferences both results.
  expect(first.ok() == again.ok(), "a second read of the same text failed otherwise");
  if (!first) {
    expect(error_message(first.error()) == error_message(again.error()), "a second read failed with another error");
    return 0;
  }
  // The same alternative must be held by both, since the std::get calls on the second result below
  // would throw if it held the other one.
  expect(first->index() == again->index(), "a second read gave another kind of playlist");
  if (const auto* media = std::get_if<MediaPlaylist>(&*first)) {
    expect(!media->segments.empty(), "a media playlist without segments");
    // One flag for each listed section, set while the segments are walked and checked afterwards,
    // so that a section no segment refers to is found.
    std::vector<bool> needed(media->inits.size(), false);
    for (const auto& s : media->segments) {
      expect_link(s.uri);
      if (s.key) expect_link(s.key->uri);
      if (s.init) {
        // The bound is checked before the index is used to write into needed. With two sections
        // listed, 0 and 1 pass and 2 aborts.
        expect(*s.init < media->inits.size(), "a segment names an initialisation section that is not listed");
        needed[*s.init] = true;
      }
    }
    for (std::size_t i = 0; i < media->inits.size(); ++i) {
      expect_link(media->inits[i].uri);
      expect(needed[i], "an initialisation section no segment needs");
      // Each section is compared only with those before it, which covers every pair once: three
      // sections give 1 with 0, then 2 with 0 and 2 with 1.
      for (std::size_t j = 0; j < i; ++j) expect(!(media->inits[j] == media->inits[i]), "a section listed twice");
    }
    // Counts the segments covered so far, which is also where the next run must start. For five
    // segments, runs of 3 from 0 and 2 from 3 take it from 0 to 3 to 5; a second run from 2 would
    // overlap and one from 4 would leave a gap.
    std::size_t covered = 0;
    for (const auto& run : segment_runs(*media)) {
      expect(run.first == covered && run.count > 0, "the runs do not tile the segments");
      covered += run.count;
    }
    // The loop cannot notice runs that stop early, or an empty list of runs, so the final count is
    // compared as well.
    expect(covered == media->segments.size(), "the runs do not tile the segments");
    expect_same(*media, std::get<MediaPlaylist>(*again));
    (void)stream_container(*media);
  } else {
    const auto& master = std::get<MasterPlaylist>(*first);
    expect(!master.variants.empty(), "a master playlist without variants");
    for (const auto& v : master.variants) expect_link(v.uri);
    for (const auto& [group, renditions] : master.audio_groups) {
      for (const auto& r : renditions) {
        // A rendition may come without an address of its own; only one that is given has to be a
        // link.
        if (r.uri) expect_link(*r.uri);
      }
    }
    expect_same(master, std::get<MasterPlaylist>(*again));
    const auto best = best_variant(master);
    // The list of variants was found non-empty above, so there must be a choice, and the next call
    // dereferences it.
    expect(best.has_value(), "no best variant in a master playlist");
    (void)choose_audio(master, *best);
  }
  return 0;
}
