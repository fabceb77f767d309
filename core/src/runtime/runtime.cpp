/*
 * Pools of threads that all run one shared io_context, held open while idle by the work guard, and
 * a runtime made of two such pools.
 */
#include "runtime/runtime.h"

#include <algorithm>

#include "runtime/thread_name.h"

namespace wendrill_core {

ThreadPoolContext::ThreadPoolContext(unsigned threads, const char* name) : guard_(asio::make_work_guard(ctx_)) {
  threads = std::max(threads, 1u);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name] {
      set_thread_name(name);
      ctx_.run();
    });
  }
}

ThreadPoolContext::~ThreadPoolContext() { stop(); }

void ThreadPoolContext::stop() {
  guard_.reset();
  // Makes run() return without draining the queue, so the joins wait only for handlers already
  // executing.
  ctx_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

namespace {
// hardware_concurrency() may report 0; the max turns that into 2.
unsigned default_workers() { return std::max(std::thread::hardware_concurrency(), 2u); }
}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : blocking_(options.blocking_threads ? options.blocking_threads : 16, kEngineThreadName),
      workers_(options.workers ? options.workers : default_workers(), kEngineThreadName) {}

Runtime::~Runtime() {
  workers_.stop();
  blocking_.stop();
}

}  // namespace wendrill_core
