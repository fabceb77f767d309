#pragma once
// The async runtime: one io_context run by a pool of worker threads, and a separate
// pool of threads for blocking work. All threads are named "wendrill-engine".
//
// Tasks (task.h) each run on their own strand of the worker context, so one task's steps
// never run at the same time on two threads while different tasks run in parallel.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace wendrill_core {
namespace asio = boost::asio;

// A fixed set of named threads running one io_context until stopped.
class ThreadPoolContext {
 public:
  ThreadPoolContext(unsigned threads, const char* name);
  ~ThreadPoolContext();  // stops and joins
  ThreadPoolContext(const ThreadPoolContext&) = delete;
  ThreadPoolContext& operator=(const ThreadPoolContext&) = delete;

  asio::io_context& context() { return ctx_; }
  asio::io_context::executor_type executor() { return ctx_.get_executor(); }
  std::size_t thread_count() const { return threads_.size(); }
  // Stops the context and joins the threads; idempotent. Never call from one of them.
  void stop();

 private:
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// The pool for blocking work (file-system calls, hashing, child processes).
using BlockingPool = ThreadPoolContext;

// A cheap, copyable view of a running Runtime; valid while the Runtime lives.
class RuntimeHandle {
 public:
  RuntimeHandle() = default;
  RuntimeHandle(asio::io_context* io, BlockingPool* blocking) : io_(io), blocking_(blocking) {}

  asio::io_context& io() const { return *io_; }
  asio::io_context::executor_type executor() const { return io_->get_executor(); }
  BlockingPool& blocking() const { return *blocking_; }
  explicit operator bool() const { return io_ != nullptr; }

 private:
  asio::io_context* io_ = nullptr;
  BlockingPool* blocking_ = nullptr;
};

struct RuntimeOptions {
  unsigned workers = 0;           // 0: one per processor, at least 2
  unsigned blocking_threads = 0;  // 0: 16
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // stops the workers, then the blocking pool
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RuntimeHandle handle() { return RuntimeHandle(&workers_.context(), &blocking_); }
  asio::io_context& io() { return workers_.context(); }
  BlockingPool& blocking() { return blocking_; }
  std::size_t worker_count() const { return workers_.thread_count(); }

 private:
  BlockingPool blocking_;
  ThreadPoolContext workers_;
};

}  // namespace wendrill_core
