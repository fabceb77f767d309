#pragma once
// How the main window calls into the rest of the program. Every call that may wait (on
// the engine, the store, the disk or a server) answers at once with a Pending; the work
// runs on the application's runtime and asks for a frame when it is done, and the window
// looks at its pending answers after each frame. No frame waits for one. Every answer
// has one shape: the value, or a Refusal (the text to show and the field to mend).
//
// Thread contract: a Pending is made and looked at on the window's thread; its answer
// is set once, from any thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <optional>
#include <string>

#include "base/result.h"
#include "widgets/form_error.h"

namespace wendrill::ui {

template <class T>
using CallResult = wendrill_core::Result<T, Refusal>;
template <class T>
using Pending = std::future<CallResult<T>>;

// An answer that is there at once (a refusal made before anything started, a fake).
template <class T>
Pending<T> answered(CallResult<T> answer) {
  std::promise<CallResult<T>> p;
  p.set_value(std::move(answer));
  return p.get_future();
}

// The answer once it is there, emptying `pending`; never waits. Work that broke off
// answers with the exception's text.
template <class T>
std::optional<CallResult<T>> take_answer(std::optional<Pending<T>>& pending) {
  if (!pending || !pending->valid()) return std::nullopt;
  if (pending->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  std::optional<CallResult<T>> out;
  try {
    out.emplace(pending->get());
  } catch (const std::exception& e) {
    out.emplace(wendrill_core::fail(Refusal(e.what())));
  }
  pending.reset();
  return out;
}

// How far a long call has come, counted by the work, read by the frame.
struct CallProgress {
  std::atomic<std::size_t> done{0};
};

}  // namespace wendrill::ui
