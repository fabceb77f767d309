#pragma once
// Running file-system work on the runtime's blocking pool with the result as a CoreResult.
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/core_error.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"

namespace wendrill_core {

namespace engine_detail {
template <class T>
struct Flatten {
  using type = CoreResult<T>;
};
template <class T>
struct Flatten<CoreResult<T>> {
  using type = CoreResult<T>;
};
}  // namespace engine_detail

// f's result, or Io "background task failed" when f throws. A CoreResult returned by f is
// passed on as it is. An abort of the waiting task still unwinds it.
template <class F, class R = std::invoke_result_t<F&>, class Out = typename engine_detail::Flatten<R>::type>
boost::asio::awaitable<Out> blocking_call(const RuntimeHandle& rt, F f) {
  auto guarded = [f = std::move(f)]() mutable -> Out {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        return Out{};
      } else {
        return Out(f());
      }
    } catch (...) {
      return fail(CoreError::io("background task failed"));
    }
  };
  co_return co_await run_blocking(rt, std::move(guarded));
}

}  // namespace wendrill_core
