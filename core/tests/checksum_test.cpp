/*
 * Checks the path of a checksum from text to verdict: reading an expected digest typed by a user
 * or found in a checksum file, hashing the file on disk, and comparing the two. Digests are held
 * in lower case, which is what lets the comparison be plain text equality. The hashing is held
 * against the known digests of empty input and against the system's own tools, which must be
 * installed for that test to pass.
 */
#include "post/checksum.h"

#include <gtest/gtest.h>

#include "support/programs.h"

namespace wendrill_core {
namespace {

namespace fs = std::filesystem;

// An algorithm label is matched without regard to case, dash or surrounding blanks, and the digest
// is lowered. Without a label the length decides: 32 hex digits are MD5, 40 SHA-1, 64 SHA-256. A
// label that is unknown or empty, or that disagrees with the length, rejects the text instead of
// falling back to the length, so "md5:" before 40 digits gives nothing.
TEST(Checksums, ParseExpected) {
  const std::string h64 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  const std::string h40(40, 'a'), h32(32, 'B');
  struct Case {
    std::string text;
    std::optional<ExpectedChecksum> want;
  } cases[] = {
      {"MD5:" + h32, ExpectedChecksum{ChecksumAlgo::Md5, std::string(32, 'b')}},
      {" sha-1 : " + h40 + " \t\n", ExpectedChecksum{ChecksumAlgo::Sha1, h40}},
      {"  SHA-256 : " + h64 + "  ",
       ExpectedChecksum{ChecksumAlgo::Sha256, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}},
      {"sha256:" + std::string(64, '0'), ExpectedChecksum{ChecksumAlgo::Sha256, std::string(64, '0')}},
      {"sha1:" + h40, ExpectedChecksum{ChecksumAlgo::Sha1, h40}},
      {h64, ExpectedChecksum{ChecksumAlgo::Sha256, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}},
      {h32, ExpectedChecksum{ChecksumAlgo::Md5, std::string(32, 'b')}},
      {h40, ExpectedChecksum{ChecksumAlgo::Sha1, h40}},
      {h64.substr(1), std::nullopt},
      {"sha512:" + h64, std::nullopt},
      {":" + h64, std::nullopt},
      {"sha256:" + h64.substr(0, 63) + "g", std::nullopt},
      {"md5:" + h40, std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {"", std::nullopt},
      {"sha256 " + h64, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_expected_checksum(c.text), c.want) << c.text;
}

TEST(Checksums, EmptyFileDigests) {
  wendrill_test::TempDir t;
  wendrill_test::write_file(t / "empty", "");
  EXPECT_EQ(*hash_file(t / "empty", ChecksumAlgo::Sha256),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*hash_file(t / "empty", ChecksumAlgo::Sha1), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(*hash_file(t / "empty", ChecksumAlgo::Md5), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Checksums, FileDigestsMatchCoreutils) {
  wendrill_test::TempDir t;
  // Larger than the 1 MiB read buffer, with a tail that is not a whole block.
  std::string data;
  // The size makes two full 1 MiB reads and a tail of 502848 bytes. i * 131 alone repeats every
  // 256 bytes, which would make the full buffers identical; with i / 7 the pattern repeats every
  // 1792 bytes, which does not divide 1 MiB, so swapped or repeated buffers change the digest.
  for (int i = 0; i < 2600000; ++i) data.push_back(static_cast<char>((i * 131 + i / 7) & 0xff));
  auto file = t / "data.bin";
  wendrill_test::write_file(file, data);
  struct Tool {
    ChecksumAlgo algo;
    const char* program;
  } tools[] = {{ChecksumAlgo::Sha256, "sha256sum"}, {ChecksumAlgo::Sha1, "sha1sum"}, {ChecksumAlgo::Md5, "md5sum"}};
  for (const auto& tool : tools) {
    // The tools print the digest, blanks and then the path, so the text before the first space is
    // the digest. The line names no algorithm; the parser below has to tell it from the digest's
    // length.
    auto r = wendrill_test::run_program({tool.program, file.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto ours = hash_file(file, tool.algo);
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(*ours, r.out.substr(0, r.out.find(' '))) << tool.program;
    // The tool's own line is a checksum file body.
    auto from_body = parse_checksum_file_body(r.out);
    ASSERT_TRUE(from_body);
    EXPECT_EQ(from_body->algo, tool.algo);
    EXPECT_EQ(checksum_state(from_body, *ours), kChecksumVerified);
  }
}

TEST(Checksums, UnreadableFileIsAnError) {
  wendrill_test::TempDir t;
  auto missing = hash_file(t / "missing", ChecksumAlgo::Sha256);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
  auto folder = hash_file(t.path(), ChecksumAlgo::Md5);  // opens, but read fails
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind(), CoreError::Kind::Io);
}

TEST(Checksums, StatesAndWhatToCompute) {
  ExpectedChecksum e{ChecksumAlgo::Md5, std::string(32, 'a')};
  EXPECT_EQ(checksum_state(std::nullopt, "ff"), kChecksumComputed);
  EXPECT_EQ(checksum_state(e, std::string(32, 'a')), kChecksumVerified);
  EXPECT_EQ(checksum_state(e, std::string(32, 'b')), kChecksumMismatch);
  EXPECT_EQ(checksum_text(ChecksumAlgo::Sha1, "ab"), "sha1:ab");

  const std::uint64_t four_gib = std::uint64_t{1} << 32;
  // An expected checksum decides alone: its algorithm is used though the flag is off and the file
  // is 40 GiB. Without one, the flag asks for SHA-256, up to and including 4 GiB; one byte more
  // and nothing is computed.
  EXPECT_EQ(checksum_to_compute(e, false, four_gib * 10), ChecksumAlgo::Md5);
  EXPECT_EQ(checksum_to_compute(std::nullopt, true, four_gib), ChecksumAlgo::Sha256);
  EXPECT_EQ(checksum_to_compute(std::nullopt, true, four_gib + 1), std::nullopt);
  EXPECT_EQ(checksum_to_compute(std::nullopt, false, 10), std::nullopt);
}

TEST(Checksums, ChecksumFilesBesideTheLink) {
  EXPECT_EQ(
      checksum_file_candidates("https://h.example/pub/file.iso?sig=1&x=2#part"),
      (std::vector<std::string>{"https://h.example/pub/file.iso.sha256", "https://h.example/pub/file.iso.sha256sum",
                                "https://h.example/pub/file.iso.md5"}));
  // The question mark here belongs to the fragment, so the link must be cut at whichever of the
  // two marks comes first; cutting only at "?" would leave "#a" in the name.
  EXPECT_EQ(checksum_file_candidates("https://h.example/f#a?b")[2], "https://h.example/f.md5");

  EXPECT_TRUE(checksum_answer_usable(200, std::nullopt));
  // A length of 4096 still passes and an unknown length is accepted, since the parser itself stops
  // reading at 4096 bytes.
  EXPECT_TRUE(checksum_answer_usable(206, 4096));
  EXPECT_FALSE(checksum_answer_usable(200, 5000));
  EXPECT_FALSE(checksum_answer_usable(304, 10));
  EXPECT_FALSE(checksum_answer_usable(404, 10));

  const std::string digest(64, 'c');
  // Blank lines and indentation before the digest are skipped. The digest must come first, though:
  // the form that opens with the algorithm and file name is not read.
  auto found = parse_checksum_file_body("\n  " + digest + "  file.iso\n");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->algo, ChecksumAlgo::Sha256);
  EXPECT_FALSE(parse_checksum_file_body("SHA256 (file.iso) = " + digest + "\n"));
  EXPECT_FALSE(parse_checksum_file_body("   \n"));
  EXPECT_FALSE(parse_checksum_file_body(""));
  // Only the first 4096 bytes count.
  EXPECT_FALSE(parse_checksum_file_body(std::string(4090, ' ') + digest));
}

}  // namespace
}  // namespace wendrill_core
