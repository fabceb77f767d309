#pragma once
// HLS streams made by ffmpeg at test time (a second or so each): tiny test
// pictures, 1-second segments, finished (VOD) playlists.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wendrill_test {

enum class HlsFixture {
  PlainTs,           // TS segments seg5.ts.. (media sequence 5), index.m3u8
  AesOneKey,         // AES-128, one key "key.bin" with an explicit IV
  AesRekey,          // AES-128, a key tag per segment, IV attributes removed
                     // from the playlist (sequence-number IVs), sequence from 5;
                     // ffmpeg's own playlist with the IVs is index.ffmpeg.m3u8
  Fmp4,              // fMP4 segments with an initialisation section
  SingleFileTs,      // one TS file, byte ranges
  LongSingleFileTs,  // one TS file, byte ranges, twelve segments
  SingleFileFmp4,    // one fMP4 file, byte ranges and an init byte range
  Master,            // master.m3u8: two video variants and an audio group
  MuxedAudio,        // master.m3u8: one variant v/ with its own sound; its group's default
                     // rendition has no URI, a described-audio one has ad/index.m3u8
  Fmp4TwoSizes,      // index.m3u8: two fMP4 streams behind one playlist, each after its own
                     // EXT-X-MAP: a/ 64x48 for 4 s, then b/ 96x64 for 3 s, 10 frames a second
};

struct HlsStream {
  std::filesystem::path dir;
  std::filesystem::path playlist;                  // index.m3u8, or master.m3u8
  std::vector<std::uint8_t> key;                   // AES fixtures: the 16 key bytes
  std::optional<std::array<std::uint8_t, 16>> iv;  // AesOneKey: the IV
};

// Writes the stream into `dir` (created when missing). Throws when ffmpeg fails.
HlsStream make_hls_fixture(HlsFixture kind, const std::filesystem::path& dir);

std::string hex_of(const std::vector<std::uint8_t>& bytes);

}  // namespace wendrill_test
