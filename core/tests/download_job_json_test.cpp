/*
 * Checks that a download record survives being written as JSON and read back, and that the written
 * text itself does not change. A full record and a default one are compared with literal texts;
 * hand-written objects and arrays then give the reader forms the writer does not produce.
 * RandomJobs feeds a write, read and write loop with awkward values. A field added to DownloadJob
 * has to be followed through the literal texts, the array lengths and RandomJobs.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <array>
#include <limits>
#include <random>
#include <utility>
#include <vector>
#include <string>

#include "json/json_reader.h"
#include "records/download_job.h"

namespace wendrill_core {
namespace {

const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Sets each optional field and puts numbers at the ends of their ranges, so the golden text shows
// no null and no rounded integer.
DownloadJob full_job() {
  DownloadJob j;
  j.id = *Uuid::parse(kId);
  j.url = "https://example.com/a/b?x=\"q\"&y=\\";
  j.filename = "t\tq\"b\\c\x1f/\xc3\xa9\x7f.bin";
  j.save_path = "/home/u/Downloads/\b\f\n\r\x01";
  j.total_bytes = std::numeric_limits<std::uint64_t>::max();
  j.downloaded_bytes = 5;
  j.chunks = {ChunkState{0, 0, 99, 5}};
  j.chunk_count = 1;
  j.status = JobStatus::Downloading;
  j.speed_bps = 7;
  j.speed_limit_bps = 1024;
  j.eta_secs = 3;
  j.error = "boom";
  j.supports_range = true;
  j.content_type = "application/octet-stream";
  j.auto_delete_after_secs = 60;
  j.created_at = std::numeric_limits<std::int64_t>::min();
  j.updated_at = std::numeric_limits<std::int64_t>::max();
  j.completed_at = -1;
  j.delete_after = 0;
  j.started_at = 1700000000;
  j.links = {LinkStat{"eth0", "10.0.0.2", 9, 8, 2, true, "reset"}};
  j.kind = JobKind::Hls;
  j.headers = {HeaderPair{"User-Agent", "W/1.0"}};
  j.page_url = "https://example.com/";
  j.link_expired = true;
  j.expected_checksum = "sha256:ab";
  j.checksum = "sha256:ab";
  j.checksum_state = "verified";
  j.scan_state = "clean";
  j.auto_sort = true;
  j.phase = "Joining video";
  j.note = "n";
  j.segments_total = 4294967295u;
  j.segments_done = 2;
  return j;
}

// Fixes key order, spacing and number format together. The literal leaves raw-string form for the
// é and 0x7f bytes, since hex escapes are not processed inside R"(...)".
TEST(DownloadJobJson, GoldenFullRecord) {
  const std::string expected =
      R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","url":"https://example.com/a/b?x=\"q\"&y=\\",)"
      R"("filename":"t\tq\"b\\c\u001f/)"
      "\xc3\xa9\x7f"
      R"(.bin","save_path":"/home/u/Downloads/\b\f\n\r\u0001","total_bytes":18446744073709551615,)"
      R"("downloaded_bytes":5,"chunks":[{"index":0,"start":0,"end":99,"written":5}],"chunk_count":1,)"
      R"("status":"downloading","speed_bps":7,"speed_limit_bps":1024,"eta_secs":3,"error":"boom",)"
      R"("supports_range":true,"content_type":"application/octet-stream","auto_delete_after_secs":60,)"
      R"("created_at":-9223372036854775808,"updated_at":9223372036854775807,"completed_at":-1,)"
      R"("delete_after":0,"started_at":1700000000,)"
      R"("links":[{"name":"eth0","ip":"10.0.0.2","bytes":9,"speed_bps":8,"connections":2,"active":true,"error":"reset"}],)"
      R"("kind":"hls","headers":[["User-Agent","W/1.0"]],"page_url":"https://example.com/",)"
      R"("link_expired":true,"expected_checksum":"sha256:ab","checksum":"sha256:ab",)"
      R"("checksum_state":"verified","scan_state":"clean","auto_sort":true,"phase":"Joining video",)"
      R"("note":"n","segments_total":4294967295,"segments_done":2})";
  const DownloadJob j = full_job();
  EXPECT_EQ(write_job_json(j), expected);
  auto back = job_from_json(expected);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, j);
}

// An unset optional is written as null, not left out, so the keys are the same whatever the record
// holds.
TEST(DownloadJobJson, GoldenEmptyOptionals) {
  DownloadJob j;
  j.id = *Uuid::parse(kId);
  const std::string expected =
      R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","url":"","filename":"","save_path":"",)"
      R"("total_bytes":null,"downloaded_bytes":0,"chunks":[],"chunk_count":0,"status":"queued",)"
      R"("speed_bps":0,"speed_limit_bps":null,"eta_secs":null,"error":null,"supports_range":false,)"
      R"("content_type":null,"auto_delete_after_secs":null,"created_at":0,"updated_at":0,)"
      R"("completed_at":null,"delete_after":null,"started_at":null,"links":[],"kind":"file",)"
      R"("headers":[],"page_url":null,"link_expired":false,"expected_checksum":null,"checksum":null,)"
      R"("checksum_state":null,"scan_state":null,"auto_sort":false,"phase":null,"note":null,)"
      R"("segments_total":0,"segments_done":0})";
  EXPECT_EQ(write_job_json(j), expected);
  auto back = job_from_json(expected);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, j);
}

}  // namespace
}  // namespace wendrill_core

namespace wendrill_core {
namespace {

// The id is in upper case on purpose: it must read as the same id and be written back in lower
// case.
const char* kRequiredOnly = R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","url":"","filename":"f","save_path":"p",)"
                            R"("downloaded_bytes":10,"chunks":[],"chunk_count":4,"status":"paused","speed_bps":0,)"
                            R"("supports_range":true,"created_at":-100,"updated_at":5})";

TEST(DownloadJobJson, AbsentKeysTakeDefaults) {
  auto j = job_from_json(kRequiredOnly);
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_EQ(j->id.to_string(), kId);
  EXPECT_EQ(j->status, JobStatus::Paused);
  EXPECT_EQ(j->created_at, -100);
  EXPECT_TRUE(j->links.empty());
  EXPECT_TRUE(j->headers.empty());
  EXPECT_EQ(j->kind, JobKind::File);
  EXPECT_FALSE(j->link_expired);
  EXPECT_FALSE(j->auto_sort);
  EXPECT_EQ(j->segments_total, 0u);
  EXPECT_EQ(j->segments_done, 0u);
  EXPECT_FALSE(j->total_bytes || j->speed_limit_bps || j->eta_secs || j->error || j->content_type ||
               j->auto_delete_after_secs || j->completed_at || j->delete_after || j->started_at || j->page_url ||
               j->expected_checksum || j->checksum || j->checksum_state || j->scan_state || j->phase || j->note);
  const std::string text = write_job_json(*j);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)", 0), 0u);
  EXPECT_NE(text.find(R"("created_at":-100,)"), std::string::npos);
}

TEST(DownloadJobJson, ArrayForm) {
  // An array gives the fields by position. These 20 values run from id to delete_after; started_at
  // and the fields after it take their defaults. The chunk is an array too: index 0, start 0, end
  // 9, written 1.
  const std::string first20 =
      R"("0f8fad5b-d9cb-469f-a165-70867728950e","u","f","p",null,1,[[0,0,9,1]],1,"failed",0,null,null,"e",)"
      R"(false,null,null,1,2,null,null)";
  auto j = job_from_json("[" + first20 + "]");
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_EQ(j->status, JobStatus::Failed);
  EXPECT_EQ(j->chunks, (std::vector<ChunkState>{{0, 0, 9, 1}}));
  EXPECT_EQ(j->error, "e");
  EXPECT_EQ(j->kind, JobKind::File);

  // The full array of a written record reads back to that record.
  const std::string full35 =
      R"(["0f8fad5b-d9cb-469f-a165-70867728950e","u","f","p",1,1,[],1,"queued",0,2,3,null,true,"t",4,5,6,7,8,9,)"
      R"([["n","i",1,2,3,true]],"hls",[["a","b"]],"pg",true,"x","y","z","s",true,"ph","no",3,2])";
  auto k = job_from_json(full35);
  ASSERT_TRUE(k.ok()) << k.error().message();
  // The link array has six values; its missing seventh, the error, reads as unset.
  EXPECT_EQ(k->links, (std::vector<LinkStat>{{"n", "i", 1, 2, 3, true, std::nullopt}}));
  EXPECT_EQ(k->segments_done, 2u);
  EXPECT_EQ(k->kind, JobKind::Hls);

  // Cutting at the last comma drops the final null and leaves 19 values, one below the shortest
  // accepted array. The message still names the full length of 35.
  auto short19 = job_from_json("[" + first20.substr(0, first20.rfind(',')) + "]");
  ASSERT_FALSE(short19.ok());
  EXPECT_EQ(short19.error().reason, "invalid length 19, expected struct DownloadJob with 35 elements");
  // Swaps the closing bracket for ",0]", making 36 values: extra ones are refused, not ignored.
  auto long36 = job_from_json(full35.substr(0, full35.size() - 1) + ",0]");
  ASSERT_FALSE(long36.ok());
  EXPECT_EQ(long36.error().reason, "invalid length 36, expected struct DownloadJob with 35 elements");
  EXPECT_TRUE(long36.error().is_shape());
}

TEST(DownloadJobJson, ListOfJobs) {
  DownloadJob a, b;
  a.url = "a";
  b.url = "b";
  const std::vector<DownloadJob> jobs = {a, b};
  EXPECT_EQ(write_jobs_json(jobs), "[" + write_job_json(a) + "," + write_job_json(b) + "]");
  EXPECT_EQ(write_jobs_json({}), "[]");
}

TEST(DownloadJobJson, ActiveStatuses) {
  const std::pair<JobStatus, const char*> all[] = {
      {JobStatus::Queued, "queued"},           {JobStatus::Connecting, "connecting"},
      {JobStatus::Downloading, "downloading"}, {JobStatus::Paused, "paused"},
      {JobStatus::Completed, "completed"},     {JobStatus::Failed, "failed"},
      {JobStatus::Cancelled, "cancelled"}};
  for (const auto& [s, word] : all) {
    EXPECT_EQ(job_status_word(s), word);
    // Leans on the numeric order of JobStatus: Queued, Connecting and Downloading must hold the
    // values 0 to 2. Reordering the enum breaks this check.
    EXPECT_EQ(is_active(s), static_cast<int>(s) <= 2) << word;
  }
}

// Random records: write -> read gives the same record, and writing it again
// gives the same bytes.
class RandomJobs {
 public:
  // The standard fixes the output of mt19937_64 for a given seed, so a failing record comes up
  // again on the next run.
  explicit RandomJobs(std::uint64_t seed) : rng_(seed) {}

  // Fields are drawn from one generator in turn, so adding or moving a draw changes the records
  // that follow. A field not set here keeps its default and goes untested.
  DownloadJob next() {
    DownloadJob j;
    std::array<std::uint8_t, 16> b;
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    j.id = Uuid(b);
    j.url = text();
    j.filename = text();
    j.save_path = text();
    j.total_bytes = opt_u64();
    j.downloaded_bytes = u64();
    // Gives 0 to 3 chunks. Braced lists evaluate left to right, which keeps the draws in the same
    // order on any compiler. The cast keeps the low 32 bits, so the largest u64 becomes
    // 4294967295.
    for (int n = pick(4); n > 0; --n) j.chunks.push_back({static_cast<std::uint32_t>(u64()), u64(), u64(), u64()});
    j.chunk_count = static_cast<std::uint32_t>(u64());
    // Needs the seven statuses to be numbered 0 to 6; a new one is not drawn until this bound
    // grows.
    j.status = static_cast<JobStatus>(pick(7));
    j.speed_bps = u64();
    j.speed_limit_bps = opt_u64();
    j.eta_secs = opt_u64();
    j.error = opt_text();
    j.supports_range = pick(2);
    j.content_type = opt_text();
    j.auto_delete_after_secs = opt_u64();
    j.created_at = i64();
    j.updated_at = i64();
    if (pick(2)) j.completed_at = i64();
    if (pick(2)) j.delete_after = i64();
    if (pick(2)) j.started_at = i64();
    // The active flag is compared with 1 because an int from pick does not convert to bool inside
    // braces.
    for (int n = pick(3); n > 0; --n)
      j.links.push_back({text(), text(), u64(), u64(), static_cast<std::uint32_t>(u64()), pick(2) == 1, opt_text()});
    j.kind = static_cast<JobKind>(pick(2));
    for (int n = pick(3); n > 0; --n) j.headers.push_back({text(), text()});
    j.page_url = opt_text();
    j.link_expired = pick(2);
    j.expected_checksum = opt_text();
    j.checksum = opt_text();
    j.checksum_state = opt_text();
    j.scan_state = opt_text();
    j.auto_sort = pick(2);
    j.phase = opt_text();
    j.note = opt_text();
    j.segments_total = static_cast<std::uint32_t>(u64());
    j.segments_done = static_cast<std::uint32_t>(u64());
    return j;
  }

 private:
  // Returns 0 to n - 1, so n must be above zero. The remainder is taken unsigned, which keeps the
  // result from going negative.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  // Three draws in four aim at 0, the maximum or a number below 1000, as plain random 64-bit
  // values would almost never hit them.
  std::uint64_t u64() {
    switch (pick(4)) {
      case 0: return 0;
      case 1: return std::numeric_limits<std::uint64_t>::max();
      case 2: return rng_() % 1000;
      default: return rng_();
    }
  }
  std::int64_t i64() {
    switch (pick(4)) {
      case 0: return std::numeric_limits<std::int64_t>::min();
      case 1: return std::numeric_limits<std::int64_t>::max();
      default: return static_cast<std::int64_t>(rng_());
    }
  }
  std::optional<std::uint64_t> opt_u64() {
    if (pick(3) == 0) return std::nullopt;
    return u64();
  }
  std::string text() {
    static const char* pieces[] = {"a", "Z", "\"", "\\", "/",       "\t", "\n", "\x01", "\x1f", "\x7f",
                                   " ", "é", "€",  "😀",  "\\u0041", "{}", "[]", ",",    ":",    "null"};
    std::string s;
    for (int n = pick(8); n > 0; --n) s += pieces[pick(20)];
    // Built with a length, because appending the literal "\0" would add nothing. About one text in
    // five ends in this zero byte.
    if (pick(5) == 0) s += std::string(1, '\0');
    return s;
  }
  std::optional<std::string> opt_text() {
    if (pick(3) == 0) return std::nullopt;
    return text();
  }
  std::mt19937_64 rng_;
};

TEST(DownloadJobJson, RoundTripRandomRecords) {
  RandomJobs gen(20261216);
  for (int i = 0; i < 400; ++i) {
    const DownloadJob j = gen.next();
    const std::string text = write_job_json(j);
    auto back = job_from_json(text);
    ASSERT_TRUE(back.ok()) << text << "\n" << back.error().message();
    ASSERT_EQ(*back, j) << text;
    // Comparing the text again catches a difference that record equality would not show.
    ASSERT_EQ(write_job_json(*back), text);
    // The byte-span reader must agree with the string reader on the same text.
    auto bytes = job_from_json_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(bytes.ok());
    ASSERT_EQ(*bytes, j);
  }
}

}  // namespace
}  // namespace wendrill_core
