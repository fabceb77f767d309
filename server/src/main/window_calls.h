#pragma once
// Runs a call of the main window as a task on the application's runtime: the window gets
// its Pending answer at once (ui/window_call.h), and the task asks for a frame when the
// answer is set, so the window looks at it after that frame. A task that throws answers
// with the exception's text.
//
// Thread contract: call_for_window may be called from any thread; the work runs on the
// runtime's workers (and its blocking pool, for what it awaits there).
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <future>
#include <memory>
#include <optional>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "ui/window_call.h"
#include "window/window_session.h"

namespace wendrill {

namespace window_calls_detail {

template <class T>
boost::asio::awaitable<void> answer(boost::asio::awaitable<ui::CallResult<T>> work,
                                    std::shared_ptr<std::promise<ui::CallResult<T>>> done) {
  std::optional<ui::CallResult<T>> result;
  try {
    result.emplace(co_await std::move(work));
  } catch (const std::exception& e) {
    result.emplace(wendrill_core::fail(ui::Refusal(e.what())));
  }
  done->set_value(std::move(*result));
  ui::request_repaint();
}

}  // namespace window_calls_detail

template <class T>
ui::Pending<T> call_for_window(const wendrill_core::RuntimeHandle& runtime,
                               boost::asio::awaitable<ui::CallResult<T>> work) {
  auto done = std::make_shared<std::promise<ui::CallResult<T>>>();
  ui::Pending<T> pending = done->get_future();
  (void)wendrill_core::spawn(runtime, window_calls_detail::answer<T>(std::move(work), std::move(done)));
  return pending;
}

}  // namespace wendrill
