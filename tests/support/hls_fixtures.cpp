/*
 * Makes short HLS streams on disk by running ffmpeg on generated pictures and tones.
 * make_hls_fixture joins shared argument lists with cat(), runs the program, and returns the
 * folder, the playlist to open and, for encrypted kinds, the key. Where a kind needs a playlist
 * that a single run does not give, its text is edited or written here afterwards. A run that fails
 * throws, so no stream is returned for it.
 */
#include "support/hls_fixtures.h"

#include <cctype>
#include <sstream>
#include <stdexcept>

#include "support/programs.h"

namespace wendrill_test {

// Two lowercase digits per byte, high half first: 0x0a gives "0a".
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

namespace {

void ffmpeg(std::vector<std::string> args) {
  // -nostdin keeps ffmpeg from reading the test's input, -y overwrites files already there, and -v
  // error limits stderr to what the exception should quote.
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_program(argv);
  if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
}

std::vector<std::string> video_input(const char* seconds) {
  return {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", seconds};
}

// A key frame every 10 frames is one per second at the input's rate of 10. This matches -hls_time
// 1, since segments are cut at key frames, so three seconds give about three segments.
std::vector<std::string> video_codec() { return {"-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p"}; }

std::vector<std::string> hls_common() { return {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod"}; }

std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::uint8_t> key_bytes() {
  // Fixed but arbitrary; tests compare with openssl, not with a known answer.
  return {0x3a, 0x91, 0x07, 0xc4, 0x5e, 0x22, 0xf8, 0x6b, 0x10, 0xdd, 0x4f, 0x83, 0x29, 0xb6, 0x7c, 0xe1};
}

}  // namespace

HlsStream make_hls_fixture(HlsFixture kind, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  HlsStream s;
  s.dir = dir;
  s.playlist = dir / "index.m3u8";
  const std::string index = s.playlist.string();
  switch (kind) {
    case HlsFixture::PlainTs:
      // Numbering starts at 5, in the file names as in the playlist's media sequence, so a reader
      // that assumes 0 is found out.
      ffmpeg(cat({video_input("3"),
                  video_codec(),
                  hls_common(),
                  {"-start_number", "5", "-hls_segment_filename", (dir / "seg%d.ts").string(), index}}));
      break;
    case HlsFixture::AesOneKey:
    case HlsFixture::AesRekey: {
      s.key = key_bytes();
      write_file(dir / "key.bin", std::string(s.key.begin(), s.key.end()));
      // ffmpeg's key info format: the key's URI as the playlist will show it, the path ffmpeg
      // reads the key from, and an optional IV in hex. The URI is relative, so it resolves beside
      // the playlist.
      std::string info = "key.bin\n" + (dir / "key.bin").string() + "\n";
      std::vector<std::string> extra;
      if (kind == HlsFixture::AesOneKey) {
        std::array<std::uint8_t, 16> iv{};
        // Gives the bytes a0 to af. This IV is written as the third line of the key info and
        // returned in s.iv; the rekey kind sets neither.
        for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(0xa0 + i);
        s.iv = iv;
        info += hex_of(std::vector<std::uint8_t>(iv.begin(), iv.end())) + "\n";
      } else {
        extra = {"-hls_flags", "periodic_rekey", "-start_number", "5"};
      }
      write_file(dir / "keyinfo", info);
      ffmpeg(cat({video_input("3"),
                  video_codec(),
                  hls_common(),
                  extra,
                  {"-hls_key_info_file", (dir / "keyinfo").string(), "-hls_segment_filename",
                   (dir / "seg%d.ts").string(), index}}));
      if (kind == HlsFixture::AesRekey) {
        // The IVs ffmpeg writes equal the sequence numbers; without them the
        // reader must derive the same values.
        std::string text = read_file(s.playlist);
        // Keeps ffmpeg's own playlist with its IVs; the loop below strips them from the text that
        // goes back to index.m3u8.
        write_file(dir / "index.ffmpeg.m3u8", text);
        for (size_t at; (at = text.find(",IV=0x")) != std::string::npos;) {
          // The searched text is six characters long, so `end` starts at the first hex digit. The
          // comma is erased with the attribute: URI="key.bin",IV=0x05 becomes URI="key.bin".
          size_t end = at + 6;
          while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
          text.erase(at, end - at);
        }
        write_file(s.playlist, text);
      }
      break;
    }
    case HlsFixture::Fmp4:
      ffmpeg(cat({video_input("3"),
                  video_codec(),
                  hls_common(),
                  {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename",
                   (dir / "seg%d.m4s").string(), index}}));
      break;
    case HlsFixture::SingleFileTs:
      // With single_file the segments are byte ranges of one media file, which the playlist gives
      // by offset and length.
      ffmpeg(cat({video_input("3"), video_codec(), hls_common(), {"-hls_flags", "single_file", index}}));
      break;
    case HlsFixture::LongSingleFileTs:
      ffmpeg(cat({video_input("12"), video_codec(), hls_common(), {"-hls_flags", "single_file", index}}));
      break;
    case HlsFixture::SingleFileFmp4:
      ffmpeg(cat({video_input("3"),
                  video_codec(),
                  hls_common(),
                  {"-hls_segment_type", "fmp4", "-hls_flags", "single_file", index}}));
      break;
    case HlsFixture::Master:
      s.playlist = dir / "master.m3u8";
      // The -t from video_input stands before the second -i here, so ffmpeg applies it to the sine
      // input; the later -t limits the output. The picture is mapped twice for two bit rates, and
      // %v becomes the stream's number: v0 and v1 for video, v2 for audio.
      ffmpeg(cat({video_input("2"),
                  {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "2", "-map", "0:v", "-map", "0:v",
                   "-map", "1:a", "-b:v:0", "100k", "-b:v:1", "300k", "-c:a", "aac"},
                  video_codec(),
                  hls_common(),
                  {"-var_stream_map", "v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud,default:yes", "-master_pl_name",
                   "master.m3u8", "-hls_segment_filename", (dir / "v%v/seg%d.ts").string(),
                   (dir / "v%v/index.m3u8").string()}}));
      break;
    case HlsFixture::MuxedAudio:
      s.playlist = dir / "master.m3u8";
      std::filesystem::create_directories(dir / "v");
      std::filesystem::create_directories(dir / "ad");
      ffmpeg(cat({video_input("2"),
                  {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "2", "-map", "0:v", "-map", "1:a",
                   "-c:a", "aac"},
                  video_codec(),
                  hls_common(),
                  {"-hls_segment_filename", (dir / "v/seg%d.ts").string(), (dir / "v/index.m3u8").string()}}));
      // The separate audio is an 880 Hz tone against 440 Hz in the video's segments, so the two
      // tracks can be told apart.
      ffmpeg(cat({{"-f", "lavfi", "-i", "sine=frequency=880:sample_rate=8000", "-t", "2", "-c:a", "aac"},
                  hls_common(),
                  {"-hls_segment_filename", (dir / "ad/seg%d.ts").string(), (dir / "ad/index.m3u8").string()}}));
      // The "main" entry has no URI, which in HLS means that its audio is inside the variant's own
      // segments; only "described" has a playlist to fetch.
      write_file(s.playlist,
                 "#EXTM3U\n"
                 "#EXT-X-VERSION:3\n"
                 "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"main\",LANGUAGE=\"en\",DEFAULT=YES,AUTOSELECT=YES\n"
                 "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"described\",LANGUAGE=\"en\","
                 "CHARACTERISTICS=\"public.accessibility.describes-video\",DEFAULT=NO,AUTOSELECT=NO,"
                 "URI=\"ad/index.m3u8\"\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=300000,CODECS=\"avc1.42c00a,mp4a.40.2\",AUDIO=\"aud\"\n"
                 "v/index.m3u8\n");
      break;
    case HlsFixture::Fmp4TwoSizes: {
      // Two streams of different picture size are joined under this one header. From each part's
      // playlist only the map, duration and segment lines are taken over.
      std::string joined = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n";
      const std::pair<const char*, const char*> parts[] = {{"a", "64x48"}, {"b", "96x64"}};
      for (const auto& [name, size] : parts) {
        const auto part = dir / name;
        std::filesystem::create_directories(part);
        ffmpeg(cat({{"-f", "lavfi", "-i", std::string("testsrc=size=") + size + ":rate=10", "-t",
                     std::string(name) == "a" ? "4" : "3"},
                    video_codec(),
                    hls_common(),
                    {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename",
                     (part / "seg%d.m4s").string(), (part / "index.m3u8").string()}}));
        // Marks the change of picture size and init segment, and must come before the second
        // part's map line.
        if (std::string(name) == "b") joined += "#EXT-X-DISCONTINUITY\n";
        std::istringstream lines(read_file(part / "index.m3u8"));
        for (std::string line; std::getline(lines, line);) {
          if (line.starts_with("#EXT-X-MAP:URI=\"")) {
            // The prefix is 16 characters long, so the rest is init.mp4 with its closing quote,
            // and the result reads URI="a/init.mp4".
            joined += "#EXT-X-MAP:URI=\"" + std::string(name) + "/" + line.substr(16) + "\n";
          } else if (line.starts_with("#EXTINF")) {
            joined += line + "\n";
          } else if (!line.empty() && line[0] != '#') {
            joined += std::string(name) + "/" + line + "\n";
          }
        }
      }
      // The parts' own end tags were dropped above, as one in the middle would end the playlist
      // early; a single one closes the whole.
      write_file(s.playlist, joined + "#EXT-X-ENDLIST\n");
      break;
    }
  }
  return s;
}

}  // namespace wendrill_test
