#pragma once
// Waiting on state from a test's own thread: the condition is polled until it holds or the
// deadline passes. One last look comes after the deadline, so a state reached just in time
// on a slow machine still counts.
#include <chrono>
#include <functional>

namespace wendrill_test {

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = std::chrono::seconds(30));

// For what must not happen: the condition is polled over `span` and false as soon as it
// fails. Only a fault can fail it; a busy machine at most looks less often.
bool holds_throughout(const std::function<bool()>& holds, std::chrono::milliseconds span);

}  // namespace wendrill_test
