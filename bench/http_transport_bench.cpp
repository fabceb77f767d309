// Throughput of the HTTP transport: N ranged GETs of one resource in parallel, bodies
// read and dropped. Run by hand against a local server, e.g. nginx serving a large file:
//   http_transport_bench http://127.0.0.1:8080/big.bin 32
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/client.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

using namespace wendrill_core;

namespace {

// Both ends are inclusive, as in the HTTP Range header. The parameters are taken by value because
// the coroutine may still be running after the caller's loop has moved on. A failed send counts as
// 0 bytes.
asio::awaitable<std::uint64_t> fetch_range(HttpClient client, std::string url, std::uint64_t from, std::uint64_t to) {
  HttpRequest req;
  req.url = std::move(url);
  req.range = "bytes=" + std::to_string(from) + "-" + std::to_string(to);
  auto sent = co_await client.send(std::move(req));
  if (!sent) co_return 0;
  std::uint64_t got = 0;
  for (;;) {
    auto r = co_await sent->read(std::chrono::seconds(20));
    // The end of the body and a failure both stop the loop; main tells them apart only by the byte
    // total.
    if (!r.is_data()) break;
    got += r.data.size();
  }
  co_return got;
}

// Returns 0 when the request fails or the header is absent, which main treats as having no size.
asio::awaitable<std::uint64_t> content_length(HttpClient client, std::string url) {
  HttpRequest req;
  req.method = HttpMethod::Head;
  req.url = std::move(url);
  auto sent = co_await client.send(std::move(req));
  if (!sent) co_return 0;
  auto len = sent->headers().get("Content-Length");
  co_return len ? std::strtoull(std::string(*len).c_str(), nullptr, 10) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [ranges]\n", argv[0]);
    return 2;
  }
  std::string url = argv[1];
  unsigned ranges = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 32;
  Runtime rt;
  auto client = HttpClient::build(engine_client_options());
  if (!client) {
    std::fprintf(stderr, "%s\n", error_message(client.error()).c_str());
    return 1;
  }
  std::uint64_t total = block_on(rt.io(), content_length(*client, url));
  // Zero ranges must be turned away here too, before the division below.
  if (total == 0 || ranges == 0) {
    std::fprintf(stderr, "no size from HEAD\n");
    return 1;
  }
  // The clock starts after the HEAD request, so only the ranged transfers are timed.
  auto t0 = std::chrono::steady_clock::now();
  std::vector<TaskHandle<std::uint64_t>> tasks;
  std::uint64_t part = total / ranges;
  for (unsigned i = 0; i < ranges; ++i) {
    // The last range takes the remainder: 1,000 bytes over 3 ranges give 0-332, 333-665 and
    // 666-999.
    std::uint64_t from = i * part, to = i + 1 == ranges ? total - 1 : (i + 1) * part - 1;
    // Every range is started before the first wait below; waiting inside this loop would run them
    // one after another.
    tasks.push_back(spawn(rt.io(), fetch_range(*client, url, from, to)));
  }
  std::uint64_t got = 0;
  for (auto& t : tasks) {
    auto out = t.wait();
    if (out.finished()) got += out.value();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%llu of %llu bytes in %.3f s over %u ranges: %.1f MB/s\n", static_cast<unsigned long long>(got),
              static_cast<unsigned long long>(total), secs, ranges, got / secs / 1e6);
  // A short transfer fails the run, and so does a server that ignores Range and sends the whole
  // resource to several requests, since the sum then exceeds total.
  return got == total ? 0 : 1;
}
