#pragma once
// Waiting on state from a test's own thread: the condition is polled until it holds or the
// deadline passes. One last look comes after the deadline, so a state reached just in time
// on a slow machine still counts.
#include <chrono>
#include <functional>

namespace wendrill_test {

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace wendrill_test
