#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <string>

#include "json/json_reader.h"
#include "records/download_job.h"

namespace wendrill_core {
namespace {

const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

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
