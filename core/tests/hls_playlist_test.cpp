/*
 * Feeds HLS playlist text to the parser and checks the playlist, the choice of streams or the
 * refusal that comes out. Most tests send a literal through parse() and one of the wrappers
 * media(), master() or failure(), which resolve addresses against one fixed base and reduce the
 * result to a plain value. Two tests read playlists from files instead: one compares stored
 * fixtures segment by segment, the other takes playlists produced by ffmpeg. Nothing is fetched,
 * so the addresses are compared as text.
 */
#include "hls/playlist.h"

#include <gtest/gtest.h>

#include "support/hls_fixtures.h"
#include "support/programs.h"

namespace wendrill_core {
namespace {

// Relative names resolve against the folder /video/ and names with a leading slash against the
// host. The query belongs to this playlist alone, so the expected addresses below carry no token.
const char* kBase = "https://cdn.example.com/video/index.m3u8?token=abc";
using fs_path = std::filesystem::path;

// Base has to be a valid address, because the result is read right after the check, which records
// a failure without returning.
CoreResult<Playlist> parse(const std::string& text, const char* base = kBase) {
  auto b = Url::parse(base);
  EXPECT_TRUE(b.ok());
  return parse_playlist(text, *b);
}

// Reports a refused or wrong kind of playlist as a test failure and then returns an empty one.
// Callers therefore assert the number of segments before they index into them.
MediaPlaylist media(const std::string& text) {
  auto p = parse(text);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : error_message(p.error()));
  // The order matters: *p may be read only once p.ok() is known to hold.
  if (!p.ok() || !std::holds_alternative<MediaPlaylist>(*p)) {
    ADD_FAILURE() << "not a media playlist";
    return {};
  }
  return std::get<MediaPlaylist>(*p);
}

// Counterpart of media() for playlists that list variants. A failure gives a playlist without
// variants, so callers check the size or use at() before reading one.
MasterPlaylist master(const std::string& text) {
  auto p = parse(text);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : error_message(p.error()));
  if (!p.ok() || !std::holds_alternative<MasterPlaylist>(*p)) {
    ADD_FAILURE() << "not a master playlist";
    return {};
  }
  return std::get<MasterPlaylist>(*p);
}

// Turns both outcomes into one string, so a table can hold "<parsed>" beside error messages and
// compare them in the same way.
std::string failure(const std::string& text) {
  auto p = parse(text);
  if (p.ok()) return "<parsed>";
  return error_message(p.error());
}

// A complete remainder for a media playlist. Appended to a faulty start, it makes sure that the
// start is the reason for the refusal and not a lack of segments.
const std::string kOneSegment = "#EXTINF:4,\nseg.ts\n#EXT-X-ENDLIST\n";

// The first two rows differ in order: a byte order mark may be followed by blanks, but blanks
// before the mark make the header unrecognised. The header is matched with its case, while an
// encryption method is reported in upper case, so sample-aes becomes SAMPLE-AES. An empty METHOD
// is refused too, which leaves two blanks in its message.
TEST(HlsPlaylist, Failures) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"\xEF\xBB\xBF  \n#EXTM3U\n" + kOneSegment, "<parsed>"},
      {"  \xEF\xBB\xBF#EXTM3U\n" + kOneSegment, "not an HLS playlist"},
      {"#extm3u\n" + kOneSegment, "not an HLS playlist"},
      {"", "not an HLS playlist"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", "playlist lists no streams"},
      {"#EXTM3U\n#EXTINF:4,\n#EXT-X-ENDLIST\n", "playlist has no segments"},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\n" + kOneSegment, "encrypted stream has no key address"},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=sample-aes,URI=\"k\"\n" + kOneSegment,
       "this stream uses SAMPLE-AES encryption, which is not supported"},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=,URI=\"k\"\n" + kOneSegment, "this stream uses  encryption, which is not supported"},
      {"#EXTM3U\n#EXTINF:4,\nhttp://bad host/seg.ts\n", "invalid url: invalid domain character"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.error) << c.text;
}

TEST(HlsPlaylist, MasterVariantsAndAudioGroups) {
  auto m = master(
      "#EXTM3U\r\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",URI=\"audio/en.m3u8\"\r\n"
      "#EXT-X-MEDIA:TYPE=audio,GROUP-ID=\"aud\",DEFAULT=yes,URI=\"audio/fr.m3u8\"\r\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"aud\",URI=\"subs.m3u8\"\r\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"no uri\"\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=abc\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=+800000,AUDIO=\"aud\",CODECS=\"avc1.4d401f,mp4a.40.2\"\r\n"
      "low/index.m3u8\r\n"
      "  \r\n"
      "orphan.m3u8\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=-5\r\n"
      "/abs/neg.m3u8\r\n"
      "#EXT-X-STREAM-INF:RESOLUTION=1x1\r\n"
      "https://other.example/none.m3u8\r\n"
      "#EXT-X-STREAM-INF:bandwidth=2000000,audio=\"aud\",BANDWIDTH=2000000\r\n"
      "hi.m3u8\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000000,AUDIO=\"missing\"\r\n"
      "hi2.m3u8\r\n");
  // Six stream tags give five variants. The one with BANDWIDTH=abc is followed by another tag
  // instead of an address, so it yields nothing, and orphan.m3u8 is dropped because no stream tag
  // is waiting for an address by then.
  ASSERT_EQ(m.variants.size(), 5u);
  EXPECT_EQ(m.variants[0].uri.str(), "https://cdn.example.com/video/low/index.m3u8");
  // A leading plus sign is accepted in a number.
  EXPECT_EQ(m.variants[0].bandwidth, 800000u);
  EXPECT_EQ(m.variants[0].audio, "aud");
  EXPECT_EQ(m.variants[1].uri.str(), "https://cdn.example.com/abs/neg.m3u8");
  // A negative bandwidth is not a number to the parser. The variant is kept and counts as 0, the
  // same as one that states no bandwidth.
  EXPECT_EQ(m.variants[1].bandwidth, 0u);
  EXPECT_EQ(m.variants[2].uri.str(), "https://other.example/none.m3u8");
  EXPECT_EQ(m.variants[2].bandwidth, 0u);
  EXPECT_FALSE(m.variants[2].audio);
  // This variant writes its attributes as bandwidth and audio in lower case, so names are matched
  // without regard to case.
  EXPECT_EQ(m.variants[3].bandwidth, 2000000u);
  ASSERT_EQ(m.audio_groups.size(), 1u);
  const auto& group = m.audio_groups.at("aud");
  // Four media tags name the group, but the SUBTITLES one is left out. TYPE=audio in lower case
  // counts as audio.
  ASSERT_EQ(group.size(), 3u);
  ASSERT_TRUE(group[0].uri);
  EXPECT_EQ(group[0].uri->str(), "https://cdn.example.com/video/audio/en.m3u8");
  EXPECT_FALSE(group[0].is_default);
  // DEFAULT=yes is accepted in lower case as well.
  EXPECT_TRUE(group[1].is_default);
  EXPECT_FALSE(group[2].uri) << "a rendition without a URI is kept: its sound is in the variant";

  // Equal bandwidths: the last listed wins; its group is unknown, so no audio.
  auto best = best_variant(m);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->uri.str(), "https://cdn.example.com/video/hi2.m3u8");
  EXPECT_FALSE(choose_audio(m, *best));
  // Variant 3 does name the group "aud". Its second rendition is marked as default, so fr.m3u8 is
  // chosen although en.m3u8 is listed first.
  auto audio = choose_audio(m, m.variants[3]);
  ASSERT_TRUE(audio && audio->uri);
  EXPECT_EQ(audio->uri->str(), "https://cdn.example.com/video/audio/fr.m3u8");
}

// A rendition without an address can still be the right choice, and then there is no separate
// audio playlist to load. Falling through to the next rendition with an address would pick the
// described track in the first two cases.
TEST(HlsPlaylist, ADefaultRenditionWithoutUriIsTheVariantsOwnSound) {
  struct Case {
    const char* name;
    const char* renditions;
    std::optional<std::string> chosen;  // the chosen rendition's playlist; none: in the variant
  };
  const Case cases[] = {
      {"the default has no URI",
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"described\",URI=\"ad.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"main\",DEFAULT=YES\n",
       std::nullopt},
      {"no default, the first has no URI",
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"main\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"described\",URI=\"ad.m3u8\"\n",
       std::nullopt},
      {"the default has a URI",
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"main\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"dub\",DEFAULT=YES,URI=\"dub.m3u8\"\n",
       "https://cdn.example.com/video/dub.m3u8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m =
        master(std::string("#EXTM3U\n") + c.renditions + "#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"a\"\nv.m3u8\n");
    // With at(0), a playlist that failed to parse ends the test with an exception instead of an
    // access beyond the empty list.
    auto audio = choose_audio(m, m.variants.at(0));
    // A choice is expected in all three cases. No choice at all is a different result, which an
    // unknown group gives; here the rendition exists and just its address may be absent.
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->uri.has_value(), c.chosen.has_value());
    if (c.chosen) {
      EXPECT_EQ(audio->uri->str(), *c.chosen);
    }
  }
}

// DEFAULT=NO counts like a missing DEFAULT, so the order of the list decides and one.m3u8 is
// taken. Among the variants the opposite end wins: v2 and v3 share the highest bandwidth and v3 is
// listed last.
TEST(HlsPlaylist, AudioChoiceWithoutDefaultTakesTheFirst) {
  auto m = master(
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"one.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",DEFAULT=NO,URI=\"two.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"a\"\nv1.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000000,AUDIO=\"a\"\nv2.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000000,AUDIO=\"a\"\nv3.m3u8\n");
  // Converts a missing variant into an error result, so the callers handle "no streams" like other
  // failures.
  auto best = require_playlist_streams(best_variant(m));
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(best->uri.str(), "https://cdn.example.com/video/v3.m3u8");
  auto audio = choose_audio(m, *best);
  ASSERT_TRUE(audio && audio->uri);
  EXPECT_EQ(audio->uri->str(), "https://cdn.example.com/video/one.m3u8");
}

TEST(HlsPlaylist, MediaSegmentsRangesAndSequence) {
  auto m = media(
      "#EXTM3U\n"
      "#EXT-X-TARGETDURATION:4\n"
      "#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXTINF:4,\n"
      "#EXT-X-BYTERANGE:500@0\n"
      "all.ts\n"
      "#EXTINF:4,\n"
      "#EXT-X-BYTERANGE:300\n"
      "all.ts\n"
      "#EXTINF:4,\n"
      "/root/seg.ts\n"
      "#EXT-X-ENDLIST\n");
  ASSERT_EQ(m.segments.size(), 3u);
  EXPECT_TRUE(m.ended);
  EXPECT_EQ(m.segments[0].uri.str(), "https://cdn.example.com/video/all.ts");
  // The tag gives length@offset while ByteRange holds the offset first, so 500@0 becomes {0, 500}.
  EXPECT_EQ(m.segments[0].byte_range, (ByteRange{0, 500}));
  // The tag has no offset, so the range starts where the previous one ended: 0 + 500 = 500.
  EXPECT_EQ(m.segments[1].byte_range, (ByteRange{500, 300}));
  // A byte range applies to one segment. It is not carried over to the next one, which is fetched
  // whole.
  EXPECT_FALSE(m.segments[2].byte_range);
  EXPECT_EQ(m.segments[2].uri.str(), "https://cdn.example.com/root/seg.ts");
  // The media sequence tag numbers the first segment and the rest count up from there: 7, 8, 9.
  EXPECT_EQ(m.segments[0].sequence, 7u);
  EXPECT_EQ(m.segments[1].sequence, 8u);
  EXPECT_EQ(m.segments[2].sequence, 9u);

  // Without a media sequence tag the numbering starts at 0, so the third segment has 2. Without an
  // end tag the playlist is not marked as ended.
  auto plain = media("#EXTM3U\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n#EXTINF:1,\nc.ts\n");
  ASSERT_EQ(plain.segments.size(), 3u);
  EXPECT_EQ(plain.segments[2].sequence, 2u);
  EXPECT_FALSE(plain.ended);
}

// One playlist goes through the states a key can be in: shared by two segments, replaced, carrying
// an unusable IV, switched off by METHOD=NONE, and given without a METHOD. The IV, where readable,
// comes out as 16 bytes.
TEST(HlsPlaylist, KeysAndInitSections) {
  auto m = media(
      "#EXTM3U\n"
      "#EXT-X-MAP:URI=\"first.mp4\"\n"
      "#EXT-X-MAP:uri=\"init.mp4\",BYTERANGE=\"720@16\"\n"
      "#EXT-X-MEDIA-SEQUENCE:5\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"keys/k1?a=1,b=2\",IV=0x1\n"
      "#EXTINF:4,\ns0.m4s\n"
      "#EXTINF:4,\ns1.m4s\n"
      "#EXT-X-KEY:METHOD=aes-128,URI=\"k2\",IV=0x000102030405060708090a0b0c0d0e0f0\n"
      "#EXTINF:4,\ns2.m4s\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k3\",IV=0X0xABCDEFG\n"
      "#EXTINF:4,\ns3.m4s\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k4\",IV=0xFFEEDDCCBBAA99887766554433221100\n"
      "#EXTINF:4,\ns4.m4s\n"
      "#EXT-X-KEY:METHOD=NONE\n"
      "#EXTINF:4,\ns5.m4s\n"
      "#EXT-X-KEY:URI=\"k5\"\n"
      "#EXTINF:4,\ns6.m4s\n"
      "#EXT-X-ENDLIST\n");
  // The first section is replaced before any segment needs it.
  ASSERT_EQ(m.inits.size(), 1u);
  EXPECT_EQ(m.inits[0].uri.str(), "https://cdn.example.com/video/init.mp4");
  // BYTERANGE="720@16" is again length before offset.
  EXPECT_EQ(m.inits[0].byte_range, (ByteRange{16, 720}));
  EXPECT_EQ(stream_container(m), "mp4");
  ASSERT_EQ(m.segments.size(), 7u);
  // The seven segments share one init section and form a single run. Changes of key in between do
  // not split it.
  EXPECT_EQ(segment_runs(m), (std::vector<SegmentRun>{{0, 0, 7}}));

  const auto& k1 = m.segments[0].key;
  ASSERT_TRUE(k1);
  // Comparing the pointers and not the contents shows that s0 and s1 refer to the same key object.
  EXPECT_EQ(k1.get(), m.segments[1].key.get());  // one shared record
  // The comma and equals sign inside the quotes are part of the address and do not start a new
  // attribute.
  EXPECT_EQ(k1->uri.str(), "https://cdn.example.com/video/keys/k1?a=1,b=2");
  // A short IV is filled with zeros on the left: 0x1 sets the last of the 16 bytes to 1.
  Iv one{};
  one[15] = 1;
  EXPECT_EQ(k1->iv, one);
  ASSERT_TRUE(m.segments[2].key);
  // An IV that cannot be read does not refuse the playlist. The key stays and its IV is left
  // empty.
  EXPECT_FALSE(m.segments[2].key->iv);  // 33 digits
  ASSERT_TRUE(m.segments[3].key);
  EXPECT_FALSE(m.segments[3].key->iv);  // not hex
  ASSERT_TRUE(m.segments[4].key && m.segments[4].key->iv);
  // The first and last bytes together show that the 32 digits are stored in the order they are
  // written.
  EXPECT_EQ((*m.segments[4].key->iv)[0], 0xFF);
  EXPECT_EQ((*m.segments[4].key->iv)[15], 0x00);
  EXPECT_FALSE(m.segments[5].key);
  EXPECT_FALSE(m.segments[6].key);  // no METHOD
}

// What one segment of a fixture playlist must come out as. Addresses without a scheme are
// below the playlist's folder; empty: none.
struct Expected {
  std::string uri;
  std::string init = {};
  // Range of the init section, as opposed to the segment's own range in the last field.
  std::optional<ByteRange> init_range = {};
  std::string key = {};
  std::optional<ByteRange> range = {};
};

std::string full(const std::string& address) {
  if (address.empty() || address.starts_with("https://")) return address;
  return "https://cdn.example.com/video/" + address;
}

TEST(HlsPlaylist, FixturePlaylistsGiveEverySegmentItsParts) {
  struct Case {
    const char* file;
    std::vector<Expected> segments;
    std::string error = {};  // when the playlist is refused
    // How many segments were listed without a duration tag before them. They are still kept as
    // segments: missing_extinf.m3u8 has two such among its three.
    std::size_t without_extinf = 0;
    // A run is a stretch of neighbouring segments with the same init section. In seven_maps.m3u8
    // the last two segments share a section and the other five each differ from their neighbours,
    // which makes 6.
    std::size_t runs = 1;
  };
  const ByteRange init_b{16, 720};
  const Case cases[] = {
      {"two_maps.m3u8",
       {{"a/seg0.m4s", "a/init.mp4"}, {"a/seg1.m4s", "a/init.mp4"}, {"b/seg0.m4s", "b/init.mp4", init_b}},
       {},
       0,
       2},
      // Seven sections, one listed before any (which applies to nothing), one repeated,
      // one replaced before a segment needed it, one after every segment.
      {"seven_maps.m3u8",
       {{"lead.ts"},
        {"s1.m4s", "i1.mp4"},
        {"s3.m4s", "i3.mp4"},
        {"s1b.m4s", "i1.mp4"},
        {"s4.m4s", "i4.mp4", ByteRange{0, 100}},
        {"s5.m4s", "i4.mp4", ByteRange{100, 100}},
        {"s6.m4s", "i4.mp4", ByteRange{100, 100}}},
       {},
       0,
       6},
      {"key_formats.m3u8", {{"s0.ts", {}, {}, "keys/k1"}, {"s1.ts", {}, {}, "keys/k2"}, {"s2.ts"}}},
      {"key_other_format_only.m3u8",
       {},
       "this stream uses SAMPLE-AES encryption with keys of the com.apple.streamingkeydelivery format, which is not "
       "supported"},
      {"missing_extinf.m3u8",
       {{"main.ts", {}, {}, {}, ByteRange{0, 1000}}, {"main.ts", {}, {}, {}, ByteRange{1000, 44556}}, {"lower.ts"}},
       {},
       2},
      {"comment_tag.m3u8", {{"seg.ts"}}},
      {"colon_paths.m3u8",
       {{"00:00:10.ts"}, {"1080p:seg.ts"}, {"https://cdn.example.com/abs/00:20.ts"}, {"https://other.example/x:y.ts"}}},
      {"byterange_letters.m3u8", {}, "the playlist has a malformed byte range: \"#EXT-X-BYTERANGE:abc\""},
      {"byterange_bad_offset.m3u8", {}, "the playlist has a malformed byte range: \"#EXT-X-BYTERANGE:10@x\""},
      {"byterange_negative.m3u8", {}, "the playlist has a malformed byte range: \"#EXT-X-BYTERANGE:-5@0\""},
      {"map_byterange_bad.m3u8",
       {},
       "the playlist has a malformed byte range: \"#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"12@\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = wendrill_test::read_file(fs_path(WENDRILL_PLAYLIST_FIXTURES) / c.file);
    // A refused playlist has nothing further to compare. The expected message quotes the malformed
    // line for the byte range cases.
    if (!c.error.empty()) {
      EXPECT_EQ(failure(text), c.error);
      continue;
    }
    const MediaPlaylist m = media(text);
    // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(m.segments.size(), c.segments.size());
    EXPECT_EQ(m.segments_without_extinf, c.without_extinf);
    EXPECT_EQ(segment_runs(m).size(), c.runs);
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      SCOPED_TRACE("segment " + std::to_string(i));
      const MediaSegment& got = m.segments[i];
      const Expected& want = c.segments[i];
      EXPECT_EQ(got.uri.str(), full(want.uri));
      EXPECT_EQ(got.byte_range, want.range);
      // The key is a pointer that may be null. A segment without one compares as "".
      EXPECT_EQ(got.key ? got.key->uri.str() : "", full(want.key));
      ASSERT_EQ(got.init.has_value(), !want.init.empty());
      if (got.init) {
        // The segment holds an index into the playlist's list of sections, so the index is checked
        // before it is used.
        ASSERT_LT(*got.init, m.inits.size());
        EXPECT_EQ(m.inits[*got.init].uri.str(), full(want.init));
        EXPECT_EQ(m.inits[*got.init].byte_range, want.init_range);
      }
    }
    // Each section is listed once, however often it is named.
    for (std::size_t a = 0; a < m.inits.size(); ++a) {
      // Each pair is compared once. The same file with two different byte ranges counts as two
      // sections, as i4.mp4 does in seven_maps.m3u8.
      for (std::size_t b = a + 1; b < m.inits.size(); ++b) EXPECT_FALSE(m.inits[a] == m.inits[b]);
    }
  }
}

TEST(HlsPlaylist, AttributeLists) {
  // Names lose their surrounding blanks and are stored in upper case, so Name and NAME are one
  // entry and the later value wins. "=lost" has no name and is dropped, while a name without a
  // value gets an empty one. The uneven quotes around v are all removed. Four entries remain: URI,
  // NAME, FLAG and Q.
  auto a = parse_attribute_list(" uri = \"a,b=c\" ,Name=x,NAME=y,=lost,flag, q=\"\"\"v\"\"");
  EXPECT_EQ(a.at("URI"), "a,b=c");
  EXPECT_EQ(a.at("NAME"), "y");
  EXPECT_EQ(a.at("FLAG"), "");
  EXPECT_EQ(a.at("Q"), "v");
  EXPECT_EQ(a.count(""), 0u);
  EXPECT_EQ(a.size(), 4u);
}

TEST(HlsPlaylist, NumbersAndByteRanges) {
  EXPECT_EQ(parse_playlist_number("+800000"), 800000u);
  EXPECT_EQ(parse_playlist_number("18446744073709551615"), UINT64_MAX);
  // One above the largest 64-bit value is refused instead of wrapping round to 0.
  EXPECT_FALSE(parse_playlist_number("18446744073709551616"));
  EXPECT_FALSE(parse_playlist_number("+"));
  EXPECT_FALSE(parse_playlist_number("-1"));
  EXPECT_FALSE(parse_playlist_number(""));
  // The second argument is the offset to use when the text gives none. Here the text says 10, so
  // the 3 is ignored; in the next line it is used.
  EXPECT_EQ(parse_byte_range(" 500 @ 10 ", 3), (ByteRange{10, 500}));
  EXPECT_EQ(parse_byte_range("500", 3), (ByteRange{3, 500}));
  // An @ without a number after it is malformed and does not fall back to the given offset.
  EXPECT_FALSE(parse_byte_range("500@", 0));
  EXPECT_FALSE(parse_byte_range("@5", 0));
  EXPECT_FALSE(parse_byte_range("5x", 0));
}

TEST(HlsPlaylist, LiveStreamsAndChecks) {
  auto live = media("#EXTM3U\n#EXTINF:4,\na.ts\n");
  auto vod = media("#EXTM3U\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n");
  // Without an init section the container is reported as "ts"; the playlist with a section above
  // gave "mp4".
  EXPECT_EQ(stream_container(vod), "ts");
  auto ok = reject_live_stream({{"v", vod}});
  EXPECT_TRUE(ok.ok());
  // One unfinished playlist among several is enough to refuse the whole set, even when it comes
  // last.
  auto refused = reject_live_stream({{"v", vod}, {"a", live}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_message(refused.error()), "this is a live stream; only finished videos can be downloaded");
  auto none = require_playlist_streams(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(error_message(none.error()), "playlist lists no streams");
  EXPECT_EQ(error_message(nested_master_error()), "unexpected nested master playlist");
}

// Playlists as Debian's ffmpeg writes them.
TEST(HlsPlaylist, FfmpegFixtures) {
  using wendrill_test::HlsFixture;
  wendrill_test::TempDir dir;
  // Supplies the address the playlist is taken to come from. It merely serves to resolve the
  // relative names in the file.
  auto base = [](const char* path) { return *Url::parse(std::string("http://127.0.0.1:8/hls/") + path); };

  auto master_stream = wendrill_test::make_hls_fixture(HlsFixture::Master, dir / "master");
  auto mp = parse_playlist(wendrill_test::read_file(master_stream.playlist), base("master.m3u8"));
  ASSERT_TRUE(mp.ok());
  // This refers into mp, which has to stay alive while mm is used. std::get throws if the file is
  // not a master playlist.
  const auto& mm = std::get<MasterPlaylist>(*mp);
  ASSERT_EQ(mm.variants.size(), 2u);
  auto best = best_variant(mm);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->uri.str(), "http://127.0.0.1:8/hls/v1/index.m3u8");
  auto audio = choose_audio(mm, *best);
  ASSERT_TRUE(audio && audio->uri);
  EXPECT_EQ(audio->uri->str(), "http://127.0.0.1:8/hls/v2/index.m3u8");

  auto single = wendrill_test::make_hls_fixture(HlsFixture::SingleFileFmp4, dir / "single");
  auto sp = parse_playlist(wendrill_test::read_file(single.playlist), base("index.m3u8"));
  ASSERT_TRUE(sp.ok());
  const auto& sm = std::get<MediaPlaylist>(*sp);
  // All segments live in one file, so there is a single section and it needs a range to be told
  // apart from the media data.
  ASSERT_EQ(sm.inits.size(), 1u);
  ASSERT_TRUE(sm.inits[0].byte_range);
  EXPECT_EQ(sm.inits[0].byte_range->offset, 0u);
  ASSERT_GE(sm.segments.size(), 2u);
  // The ranges tile the file right after the init section.
  std::uint64_t next = sm.inits[0].byte_range->length;
  for (const auto& s : sm.segments) {
    ASSERT_TRUE(s.byte_range);
    EXPECT_EQ(s.byte_range->offset, next);
    next = s.byte_range->offset + s.byte_range->length;
  }
  EXPECT_EQ(sm.segments[0].uri.str(), "http://127.0.0.1:8/hls/index.m4s");
  // With each range starting where the last one ended, reaching the file's size proves that no
  // byte is left out or used twice.
  EXPECT_EQ(next, std::filesystem::file_size(single.dir / "index.m4s"));
}

}  // namespace
}  // namespace wendrill_core
