/*
 * Checks AES-128-CBC decryption of video segments, the padding rules and the choice of the IV. The
 * first tests encrypt small buffers themselves through OpenSSL with padding they control, then
 * look at the bytes or the error text that decrypt_segment returns. The last two take an encrypted
 * stream made by a fixture, parse its playlist, decrypt each segment and compare the result with
 * that of the openssl command line program.
 */
#include "hls/decrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/hls_fixtures.h"
#include "support/programs.h"

namespace wendrill_core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes two digits at a time, so "2b7e" gives 0x2b and 0x7e. A single digit left at the end is
// dropped.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The text must not hold more bytes than an Iv, since the copy has no bound of its own. Missing
// bytes stay zero at the end.
Iv iv_from_hex(std::string_view hex) {
  Bytes b = from_hex(hex);
  Iv iv{};
  std::copy(b.begin(), b.end(), iv.begin());
  return iv;
}

// Raw CBC encryption of whole blocks, the padding left to the caller.
Bytes encrypt_blocks(const Bytes& plain, const Bytes& key, const Iv& iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  // Without this OpenSSL would add a padding block of its own, for which out has no room. The
  // plain text must therefore be a multiple of 16 bytes, and the tests are free to pass wrong
  // padding.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(plain.size());
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Success gets a text of its own, so a test that expects an error fails with a readable message
// when decryption works.
std::string message(const CoreResult<Bytes>& r) { return r.ok() ? "<ok>" : error_message(r.error()); }

const Bytes kKey = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
const Iv kIv = iv_from_hex("000102030405060708090a0b0c0d0e0f");

TEST(SegmentDecryption, PublishedVectorsWithPadding) {
  // CBC-AES128 vectors of NIST SP 800-38A, F.2.1, plus one padding block.
  Bytes plain = from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  Bytes cipher = from_hex(
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  Bytes padded = plain;
  // The plain text already fills four blocks, so the padding is a fifth block of sixteen bytes,
  // each with the value 16.
  padded.insert(padded.end(), 16, 16);
  Bytes full = encrypt_blocks(padded, kKey, kIv);
  // Compares the first 64 bytes with the published ones, which proves the helper right before the
  // other tests rely on it. The padding block has no published counterpart.
  ASSERT_TRUE(std::equal(cipher.begin(), cipher.end(), full.begin()));
  auto r = decrypt_segment(full, kKey, kIv);
  ASSERT_TRUE(r.ok()) << message(r);
  EXPECT_EQ(*r, plain);
}

// The last byte tells how many bytes to remove. It must lie between 1 and 16, and that many bytes
// at the end must all hold the same value.
TEST(SegmentDecryption, PaddingRules) {
  Bytes data(16, 0x5a);
  Bytes sixteen = data;
  sixteen.insert(sixteen.end(), 16, 16);
  auto r = decrypt_segment(encrypt_blocks(sixteen, kKey, kIv), kKey, kIv);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, data);

  Bytes one{0x42};
  one.insert(one.end(), 15, 15);
  r = decrypt_segment(encrypt_blocks(one, kKey, kIv), kKey, kIv);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Bytes{0x42});

  const char* bad = "could not decrypt a video segment";
  for (std::uint8_t last : {0, 17, 255}) {
    // Two blocks are used so that a count of 17 would still fit the data and has to be refused for
    // its value.
    Bytes p(32, 1);
    p.back() = last;
    EXPECT_EQ(message(decrypt_segment(encrypt_blocks(p, kKey, kIv), kKey, kIv)), bad) << int(last);
  }
  Bytes uneven(16, 3);  // last byte says 3, the two before it differ
  // This is the first of the three bytes the padding claims, so a check that compares only the
  // last two would let it pass.
  uneven[13] = 9;
  EXPECT_EQ(message(decrypt_segment(encrypt_blocks(uneven, kKey, kIv), kKey, kIv)), bad);
  // A wrong IV only spoils the first block; the padding still decides.
  Bytes two_blocks(16, 7);
  two_blocks.insert(two_blocks.end(), 16, 16);
  r = decrypt_segment(encrypt_blocks(two_blocks, kKey, kIv), kKey, sequence_iv(9));
  ASSERT_TRUE(r.ok());
  // Decryption reports success although the data is spoiled, so a wrong IV cannot be noticed from
  // the result alone.
  EXPECT_NE(*r, Bytes(16, 7));

  EXPECT_EQ(message(decrypt_segment(Bytes(15, 0), kKey, kIv)), bad);
  EXPECT_EQ(message(decrypt_segment(Bytes{}, kKey, kIv)), bad);
  // The data is wrong here as well, and the message shows that the key is checked first.
  EXPECT_EQ(message(decrypt_segment(Bytes{}, Bytes(15, 0), kIv)), "stream key has the wrong size");
  EXPECT_EQ(message(decrypt_segment(Bytes(32, 0), Bytes(17, 0), kIv)), "stream key has the wrong size");
}

// The number is stored big-endian at the end of the IV, with zeros before it. An IV given in the
// playlist takes precedence over the derived one.
TEST(SegmentDecryption, SequenceNumberIv) {
  Iv five{};
  five[15] = 5;
  EXPECT_EQ(sequence_iv(5), five);
  Iv big = sequence_iv(0x0102030405060708ull);
  EXPECT_EQ(big, iv_from_hex("00000000000000000102030405060708"));
  SegmentKey with{*Url::parse("http://h/k"), iv_from_hex("ffffffffffffffffffffffffffffffff")};
  EXPECT_EQ(segment_iv(with, 5), *with.iv);
  SegmentKey without{*Url::parse("http://h/k"), std::nullopt};
  EXPECT_EQ(segment_iv(without, 5), five);
}

// Every segment of an ffmpeg-encrypted stream decrypts to what openssl makes
// of it with the same key and IV, and the result is MPEG-TS.
void check_against_openssl(wendrill_test::HlsFixture kind, bool expect_playlist_ivs) {
  wendrill_test::TempDir dir;
  auto stream = wendrill_test::make_hls_fixture(kind, dir.path());
  // Nothing is fetched from this address. It only turns the relative names in the playlist into
  // full URLs.
  auto base = Url::parse("http://127.0.0.1:8/s/index.m3u8");
  auto parsed = parse_playlist(wendrill_test::read_file(stream.playlist), *base);
  ASSERT_TRUE(parsed.ok()) << error_message(parsed.error());
  const auto& m = std::get<MediaPlaylist>(*parsed);
  ASSERT_GE(m.segments.size(), 3u);
  // The IVs ffmpeg encrypted with: given, or written in its own playlist.
  std::vector<Iv> ffmpeg_ivs(m.segments.size(), stream.iv.value_or(Iv{}));
  if (!stream.iv) {
    auto original = parse_playlist(wendrill_test::read_file(dir.path() / "index.ffmpeg.m3u8"), *base);
    ASSERT_TRUE(original.ok());
    const auto& om = std::get<MediaPlaylist>(*original);
    ASSERT_EQ(om.segments.size(), m.segments.size());
    for (size_t i = 0; i < om.segments.size(); ++i) {
      // Stops here if an IV is missing, because the next line dereferences both optionals.
      ASSERT_TRUE(om.segments[i].key && om.segments[i].key->iv);
      ffmpeg_ivs[i] = *om.segments[i].key->iv;
    }
  }
  for (size_t i = 0; i < m.segments.size(); ++i) {
    const auto& seg = m.segments[i];
    ASSERT_TRUE(seg.key);
    EXPECT_EQ(seg.key->uri.str(), "http://127.0.0.1:8/s/key.bin");
    EXPECT_EQ(seg.key->iv.has_value(), expect_playlist_ivs);
    if (stream.iv) {
      EXPECT_EQ(seg.key->iv, *stream.iv);
    }
    Iv iv = segment_iv(*seg.key, seg.sequence);
    EXPECT_EQ(iv, ffmpeg_ivs[i]);
    // Cutting the three characters of "/s/" from the URL path leaves the name of the file in the
    // temporary folder.
    auto file = dir.path() / seg.uri.path().substr(3);
    std::string cipher = wendrill_test::read_file(file);
    auto plain = decrypt_segment(Bytes(cipher.begin(), cipher.end()), stream.key, iv);
    ASSERT_TRUE(plain.ok()) << file << ": " << message(plain);

    auto out = dir.path() / "openssl.out";
    // The openssl program also removes the padding, so its output can be compared directly. It
    // must be installed for these tests.
    auto r = wendrill_test::run_program({"openssl", "aes-128-cbc", "-d", "-K", wendrill_test::hex_of(stream.key), "-iv",
                                         wendrill_test::hex_of(Bytes(ffmpeg_ivs[i].begin(), ffmpeg_ivs[i].end())),
                                         "-in", file.string(), "-out", out.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string expected = wendrill_test::read_file(out);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(std::string(plain->begin(), plain->end()), expected) << file;
    // Each MPEG-TS packet starts with the sync byte 0x47, which makes this a check that does not
    // depend on openssl.
    EXPECT_EQ((*plain)[0], 0x47) << "not an MPEG-TS packet";
  }
  if (!expect_playlist_ivs) {
    EXPECT_EQ(m.segments.front().sequence, 5u);  // a non-zero IV is derived
  }
}

TEST(SegmentDecryption, FfmpegStreamWithOneKeyAndIv) {
  check_against_openssl(wendrill_test::HlsFixture::AesOneKey, true);
}

// This playlist carries no IVs, so each one has to be derived from the segment's sequence number
// and is compared with the one ffmpeg wrote down.
TEST(SegmentDecryption, FfmpegStreamWithRotatingKeysAndSequenceIvs) {
  check_against_openssl(wendrill_test::HlsFixture::AesRekey, false);
}

}  // namespace
}  // namespace wendrill_core
