// Drives the engine on one URL and reports wall time, throughput, CPU time and peak RSS.
//   engine_bench --chunks N --out DIR [--limit BPS] [--ca FILE] <url>
// --ca: certificates trusted beside the system roots (the benchmark's own TLS server).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "job/job_ops.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

using namespace wendrill_core;

namespace {

int usage() {
  std::fprintf(stderr, "usage: engine_bench --chunks N --out DIR [--limit BPS] [--ca FILE] <url>\n");
  return 2;
}

double cpu_seconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t chunks = 16;
  std::string out = ".";
  std::string url;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> ca;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--chunks" && i + 1 < argc) {
      chunks = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--limit" && i + 1 < argc) {
      limit = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--ca" && i + 1 < argc) {
      ca = argv[++i];
    } else if (!a.empty() && a[0] != '-' && url.empty()) {
      url = a;
    } else {
      return usage();
    }
  }
  if (url.empty()) return usage();

  Runtime runtime;
  EngineConfig config;
  config.download_dir = out;
  config.max_concurrent = 1;
  config.default_chunks = chunks;
  if (ca) config.extra_ca_file = *ca;
  auto engine = create_engine(runtime.handle(), config);
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", error_message(engine.error()).c_str());
    return 1;
  }
  NewDownload req;
  req.url = url;
  req.chunks = chunks;
  req.save_dir = out;
  req.speed_limit_bps = limit;

  // Subscribed before the job exists, so its last event cannot be missed; waiting on the
  // events instead of looking every few milliseconds keeps the harness out of the figures.
  auto events = subscribe(*engine);
  const auto t0 = std::chrono::steady_clock::now();
  auto job = block_on(runtime.handle(), create_job(*engine, req));
  if (!job) {
    std::fprintf(stderr, "create: %s\n", error_message(job.error()).c_str());
    return 1;
  }
  block_on(runtime.handle(), [&]() -> asio::awaitable<void> {
    for (;;) {
      auto j = get_job(*engine, job->id);
      if (!j || !is_active(j->status)) co_return;
      auto e = co_await events.recv();
      if (e.is_closed()) co_return;
    }
  }());
  auto final_job = get_job(*engine, job->id);
  if (!final_job) return 1;
  const DownloadJob last = *final_job;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  if (last.status != JobStatus::Completed) {
    std::fprintf(stderr, "download ended %s: %s\n", std::string(job_status_word(last.status)).c_str(),
                 last.error.value_or("").c_str());
    return 1;
  }
  std::printf("file=%s bytes=%llu wall_s=%.3f bytes_per_s=%.0f cpu_s=%.3f peak_rss_kib=%ld\n", last.save_path.c_str(),
              static_cast<unsigned long long>(last.downloaded_bytes), wall,
              static_cast<double>(last.downloaded_bytes) / wall, cpu_seconds(ru), ru.ru_maxrss);
  return 0;
}
