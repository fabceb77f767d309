// The local API's job list under load, against a running main process.
//   api_listing_bench seed DATA_DIR JOBS       stores JOBS finished jobs in DATA_DIR/wendrill.db
//   api_listing_bench load PORT PID [CLIENTS] [SECONDS]
// `load` runs CLIENTS keep-alive clients that ask GET /api/downloads back to back and one
// client that asks GET /api/health every 10 ms, then reports the latencies (median, p99,
// max) and the server's RSS (VmRSS, VmHWM) before, at the end of and 5 s after the load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "records/download_job.h"
#include "store/current_job_save.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

int usage() {
  std::fprintf(stderr,
               "usage: api_listing_bench seed DATA_DIR JOBS\n"
               "       api_listing_bench load PORT PID [CLIENTS] [SECONDS]\n");
  return 2;
}

// A finished job as a real download leaves it: 8 ranges, request headers, a page and a
// checksum (about 1 KiB of JSON).
wendrill_core::DownloadJob finished_job(const std::string& folder, int n) {
  wendrill_core::DownloadJob j;
  j.id = wendrill_core::Uuid::new_v4();
  const std::string name = "archive-" + std::to_string(n) + ".tar.gz";
  j.url = "https://downloads.example.com/releases/2026/" + name + "?token=0123456789abcdef";
  j.filename = name;
  j.save_path = folder + "/" + name;
  // Each job is 1,000 bytes larger than the one before: job 0 has 50,000,000 bytes, job 1 has
  // 50,001,000.
  const std::uint64_t size = 50'000'000 + static_cast<std::uint64_t>(n) * 1000;
  j.total_bytes = size;
  j.downloaded_bytes = size;
  j.chunk_count = 8;
  for (std::uint32_t i = 0; i < 8; ++i) {
    const std::uint64_t start = size / 8 * i;
    // Ends are inclusive, so a range stops one byte before the next one starts, and the last is
    // pinned to the file's final byte. For job 0 a range is 6,250,000 bytes: range 0 covers 0 to
    // 6,249,999, range 7 covers 43,750,000 to 49,999,999.
    const std::uint64_t end = i == 7 ? size - 1 : size / 8 * (i + 1) - 1;
    // The fourth value is the range's full length, so the eight add up to downloaded_bytes, as a
    // completed job needs.
    j.chunks.push_back({i, start, end, end - start + 1});
  }
  j.status = wendrill_core::JobStatus::Completed;
  j.supports_range = true;
  j.content_type = "application/gzip";
  j.created_at = 1'765'000'000 + n;
  j.updated_at = j.created_at + 60;
  j.started_at = j.created_at + 1;
  j.completed_at = j.created_at + 60;
  j.headers = {{"Referer", "https://example.com/releases"}, {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"}};
  j.page_url = "https://example.com/releases";
  j.checksum = "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  j.checksum_state = "computed";
  return j;
}

int seed(const std::string& data_dir, int jobs) {
  auto store = wendrill::open_store(std::string(data_dir) + "/wendrill.db");
  if (!store) {
    std::fprintf(stderr, "seed: %s\n", store.error().message.c_str());
    return 1;
  }
  // In one transaction: 50,000 jobs seed in seconds.
  std::vector<wendrill::CurrentJob> all;
  all.reserve(static_cast<std::size_t>(jobs));
  for (int n = 0; n < jobs; ++n) {
    // The job is built here, while the loop runs, and moved into the callable's own storage;
    // calling it later only hands out a copy of that job.
    all.emplace_back([job = finished_job(data_dir + "/downloads", n)] { return std::optional(job); });
  }
  if (auto saved = wendrill::save_current_jobs(*store, all); !saved) {
    std::fprintf(stderr, "seed: %s\n", saved.error().message.c_str());
    return 1;
  }
  // A failed close also fails the seeding, so exit code 0 means that both the save and the close
  // succeeded.
  if (auto closed = wendrill::close_store(*store); !closed) {
    std::fprintf(stderr, "seed: %s\n", closed.error().message.c_str());
    return 1;
  }
  return 0;
}

// One keep-alive connection that reads answers by Content-Length.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() ends up here too, because connect() on -1 fails. Either way fd_ is left at
    // -1, which is what ok() tests and what keeps the destructor from closing twice.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    // Without this, Nagle's algorithm could hold a small request back until earlier data is
    // acknowledged, and that wait would be counted as server latency.
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The body's size, or -1 when the exchange failed.
  long long get(const std::string& path) {
    // No Connection header is needed: HTTP/1.1 keeps the connection open by default, and the next
    // get() reuses it.
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole benchmark. A partial send counts as a failure as well.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return -1;
    // Lowercased so that the header is found however the server spells it. The copy stops before
    // the blank line, so body bytes cannot match.
    const std::string head = wendrill_core::to_lower_ascii(std::string_view(buf_).substr(0, head_end));
    auto at = head.find("content-length:");
    // The status code starts at offset 9, after "http/1.1 ". The header test has to come first:
    // once it has matched, head is long enough for compare(9, ...) not to throw.
    if (at == std::string::npos || head.compare(9, 3, "200") != 0) return -1;
    // 15 is the length of "content-length:"; strtoull skips the space that may follow.
    const std::size_t length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    // The 4 is the blank line's "\r\n\r\n". With 150 bytes of head and a 1,000-byte body, the
    // answer ends at 1,154.
    const std::size_t total = head_end + 4 + length;
    while (buf_.size() < total)
      if (!fill()) return -1;
    // Only this answer is removed; bytes received beyond it stay for the next call. After a -1 the
    // buffer may hold part of an answer, so callers must stop using the client.
    buf_.erase(0, total);
    return static_cast<long long>(length);
  }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // An orderly close by the server (0) and a socket error (-1) both end the exchange.
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

struct Rss {
  long rss_kib = 0;
  long hwm_kib = 0;
};

Rss rss_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Rss r;
  std::string key;
  // Reads word by word: after "VmRSS:" the next word is the number, and the "kB" behind it passes
  // as a key that matches nothing. If the process has no status file, the loop never runs and both
  // figures stay 0.
  while (in >> key) {
    if (key == "VmRSS:") in >> r.rss_kib;
    if (key == "VmHWM:") in >> r.hwm_kib;
  }
  return r;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Summary {
  std::size_t count = 0;
  double median = 0, p99 = 0, max = 0;
};

// Takes its own copy because it sorts. An empty list gives all zeros.
Summary summarise(std::vector<double> v) {
  Summary s;
  s.count = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  // For an even count this is the upper of the two middle values, not their mean.
  s.median = v[v.size() / 2];
  // Nearest rank without interpolation: 1,000 samples give index 990, while 100 samples give index
  // 99, which is also the maximum.
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  s.max = v.back();
  return s;
}

int load(int port, int pid, int clients, int seconds) {
  const Rss before = rss_of(pid);
  std::atomic<bool> stop{false};
  // Holds the size of the latest list answer, not a sum; each client overwrites it.
  std::atomic<long long> body_bytes{0};
  std::atomic<int> failures{0};
  // Guards listing and health while the threads run. They capture these locals by reference, so
  // all must be joined before this function returns.
  std::mutex mu;
  std::vector<double> listing, health;

  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      Client c(port);
      // Samples are gathered per thread and merged once at the end, so listing clients do not wait
      // for each other's lock between requests.
      std::vector<double> mine;
      while (c.ok() && !stop) {
        const auto t0 = Clock::now();
        const long long n = c.get("/api/downloads");
        if (n < 0) {
          ++failures;
          break;
        }
        mine.push_back(ms(Clock::now() - t0));
        body_bytes = n;
      }
      std::lock_guard lock(mu);
      listing.insert(listing.end(), mine.begin(), mine.end());
    });
  }
  threads.emplace_back([&] {
    Client c(port);
    while (c.ok() && !stop) {
      const auto t0 = Clock::now();
      if (c.get("/api/health") < 0) {
        ++failures;
        break;
      }
      const double took = ms(Clock::now() - t0);
      {
        std::lock_guard lock(mu);
        health.push_back(took);
      }
      // The pause starts after the answer, so the interval is 10 ms plus the time the request
      // took.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto started = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Taken after the joins, because requests in flight when stop is set still finish and are
  // counted; the rate must cover their time too.
  const double wall = ms(Clock::now() - started) / 1000.0;
  // By now the clients have closed their connections, so this reading shows what the server holds
  // just after the load.
  const Rss at_end = rss_of(pid);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const Rss after = rss_of(pid);

  const Summary l = summarise(listing), h = summarise(health);
  std::printf("list answer %lld bytes; %d listing clients for %.1f s; failures %d\n", body_bytes.load(), clients, wall,
              failures.load());
  std::printf("GET /api/downloads  %6zu answers  %7.1f/s  median %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", l.count,
              static_cast<double>(l.count) / wall, l.median, l.p99, l.max);
  std::printf("GET /api/health     %6zu answers            median %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", h.count,
              h.median, h.p99, h.max);
  // The peak is the kernel's high-water mark for the process, so it can date from before this
  // load.
  std::printf("server RSS  before %.1f MiB  end of load %.1f MiB  5 s after %.1f MiB  peak %.1f MiB\n",
              static_cast<double>(before.rss_kib) / 1024, static_cast<double>(at_end.rss_kib) / 1024,
              static_cast<double>(after.rss_kib) / 1024, static_cast<double>(after.hwm_kib) / 1024);
  return failures.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "seed") == 0) return seed(argv[2], std::atoi(argv[3]));
  if (argc >= 4 && std::strcmp(argv[1], "load") == 0) {
    // A count of 0 runs the health client alone, which gives a baseline without list requests.
    const int clients = argc > 4 ? std::atoi(argv[4]) : 20;
    const int seconds = argc > 5 ? std::atoi(argv[5]) : 10;
    return load(std::atoi(argv[2]), std::atoi(argv[3]), clients, seconds);
  }
  return usage();
}
