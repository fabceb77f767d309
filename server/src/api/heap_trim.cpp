#include "api/heap_trim.h"

#include <malloc.h>

#include <chrono>

#include "runtime/blocking.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace wendrill {

namespace {

boost::asio::awaitable<void> trim_later(std::shared_ptr<HeapTrim> owner, wendrill_core::RuntimeHandle runtime,
                                        std::atomic<bool>* due) {
  co_await wendrill_core::sleep_for(std::chrono::milliseconds(500));
  // Cleared first: an answer that ends during the trim asks for the next one.
  due->store(false);
  auto trim = [] { ::malloc_trim(0); };
  co_await wendrill_core::run_blocking(runtime, std::move(trim));
  (void)owner;
}

}  // namespace

void HeapTrim::soon() {
  if (due_.exchange(true)) return;
  (void)wendrill_core::spawn(runtime_, trim_later(shared_from_this(), runtime_, &due_));
}

}  // namespace wendrill
