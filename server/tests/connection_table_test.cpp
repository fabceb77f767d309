// Which connection the table closes to make room, over its states and their times, on a
// clock of the test's: no sockets.
#include "api/connection_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wendrill {
namespace {

using namespace std::chrono_literals;
using State = ConnectionTable::State;
using Clock = ConnectionTable::Clock;

struct Step {
  std::chrono::milliseconds at;  // from the start
  State state;
};

struct Conn {
  std::string name;
  std::vector<Step> steps;                                 // the first registers it
  std::optional<std::chrono::milliseconds> write_from{};   // a write pending from then
  std::optional<std::chrono::milliseconds> write_until{};  // and finished then
};

struct Case {
  std::string name;
  std::vector<Conn> conns;  // registered in this order; the last is the newcomer
  std::chrono::milliseconds now;
  std::vector<std::string> closed;  // in order, one per make_room, until none can go
};

TEST(ConnectionTable, ClosesInOrderToMakeRoom) {
  const std::vector<Case> cases = {
      {"requests on their way first, the longest waiting first; then the longest idle",
       {{"idle late", {{5s, State::Waiting}}},
        {"head since 3", {{0s, State::Waiting}, {3s, State::Arriving}}},
        {"body since 1", {{1s, State::Arriving}}},
        {"handled", {{0s, State::Handling}}},
        {"websocket", {{0s, State::WebSocket}}},
        {"idle early", {{2s, State::Waiting}}},
        {"head since 4", {{4s, State::Arriving}}}},
       20s,
       {"body since 1", "head since 3", "idle early", "idle late", "head since 4"}},
      {"a newcomer goes only when every other connection is kept",
       {{"handled", {{0s, State::Handling}}},
        {"websocket", {{1s, State::WebSocket}}},
        {"newcomer", {{9s, State::Arriving}}}},
       9s,
       {"newcomer"}},
      {"a write its client does not take for 10 s counts as idle from the write's start",
       {{"idle since 4", {{4s, State::Waiting}}},
        {"stalled frame", {{0s, State::WebSocket}}, 5s},
        {"stalled answer", {{0s, State::Handling}}, 3s},
        {"frame pending 9.999 s", {{0s, State::WebSocket}}, 5001ms},
        {"answer pending 9 s", {{1s, State::Handling}}, 6s}},
       15s,
       {"stalled answer", "idle since 4", "stalled frame"}},
      {"a newcomer goes after every other that can",
       {{"idle", {{1s, State::Waiting}}}, {"new", {{2s, State::Arriving}}}, {"newcomer", {{3s, State::Arriving}}}},
       3s,
       {"new", "idle", "newcomer"}},
      {"a write that got through keeps its connection",
       {{"frames taken", {{0s, State::WebSocket}}, 1s, 12s},
        {"answer taken", {{0s, State::Handling}}, 1s, 13s},
        {"idle", {{14s, State::Waiting}}}},
       20s,
       {"idle"}},
      {"each state counts from its own start",
       {{"answered at 5", {{0s, State::Waiting}, {1s, State::Arriving}, {2s, State::Handling}, {5s, State::Waiting}}},
        {"head at 3", {{1s, State::Waiting}, {3s, State::Arriving}, {6s, State::Arriving}}},
        {"new at 2", {{2s, State::Arriving}}},
        {"handled from 9", {{0s, State::Arriving}, {9s, State::Handling}}}},
       10s,
       {"new at 2", "head at 3", "answered at 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start = Clock::time_point{} + 1h;
    Clock::time_point now = start;
    ConnectionTable table(10s, [&now] { return now; });
    std::vector<std::string> closed;
    std::uint64_t newcomer = 0;
    for (const auto& conn : c.conns) {
      now = start + conn.steps.front().at;
      const std::uint64_t id = table.add([&closed, name = conn.name] { closed.push_back(name); });
      newcomer = id;
      for (const auto& step : conn.steps) {
        now = start + step.at;
        table.set(id, step.state);
      }
      if (conn.write_from) {
        now = start + *conn.write_from;
        table.writing(id, true);
      }
      if (conn.write_until) {
        now = start + *conn.write_until;
        table.writing(id, false);
      }
    }
    now = start + c.now;
    while (table.size() > 0 && table.make_room(table.size() - 1, newcomer)) {
    }
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(table.size(), c.conns.size() - c.closed.size());
  }
}

// A connection closed or ended is forgotten; making room under the limit closes nothing.
TEST(ConnectionTable, RemovedConnectionsAreNotClosed) {
  Clock::time_point now{};
  ConnectionTable table(10s, [&now] { return now; });
  int closes = 0;
  const std::uint64_t a = table.add([&] { ++closes; });
  now += 1s;
  table.add([&] { ++closes; });
  EXPECT_TRUE(table.make_room(2));
  EXPECT_EQ(closes, 0);
  table.remove(a);
  table.set(a, State::Arriving);  // late news of a gone connection is ignored
  table.writing(a, true);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.make_room(0));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(table.size(), 0u);
}

// WebSockets and requests waiting on other servers each keep to their share: a new
// WebSocket at its bound closes the one open longest (whatever else it did since), a
// request beyond its bound is refused until one of the waits ends.
TEST(ConnectionTable, WebSocketsAndNetworkWaitsKeepToTheirShares) {
  Clock::time_point now{};
  ConnectionTable table(10s, [&now] { return now; });
  std::vector<std::string> closed;
  const auto add = [&](std::string name) {
    now += 1s;
    return table.add([&closed, name] { closed.push_back(name); });
  };
  const std::uint64_t first = add("ws 1");
  const std::uint64_t second = add("ws 2");
  const std::uint64_t third = add("ws 3");
  table.open_websocket(first, 2);
  now += 1s;
  table.open_websocket(second, 2);
  now += 1s;
  table.writing(first, true);  // a frame on its way does not make it younger
  table.open_websocket(third, 2);
  EXPECT_EQ(closed, std::vector<std::string>{"ws 1"});
  EXPECT_EQ(table.size(), 2u);

  const std::uint64_t a = add("probe a");
  const std::uint64_t b = add("probe b");
  const std::uint64_t c = add("probe c");
  EXPECT_TRUE(table.begin_network_wait(a, 2));
  EXPECT_TRUE(table.begin_network_wait(b, 2));
  EXPECT_FALSE(table.begin_network_wait(c, 2));
  EXPECT_EQ(table.network_waits(), 2u);
  table.end_network_wait(a);
  EXPECT_TRUE(table.begin_network_wait(c, 2));
  table.set(b, State::Waiting);  // answered
  EXPECT_EQ(table.network_waits(), 1u);
  // Neither share is closed to make room while it keeps to its bound: the answered
  // request goes, then the newcomer itself would.
  closed.clear();
  EXPECT_TRUE(table.make_room(table.size() - 1));
  EXPECT_EQ(closed, std::vector<std::string>{"probe b"});
  EXPECT_FALSE(table.make_room(table.size() - 1));
  EXPECT_EQ(table.size(), 4u);
}

// At their bound, WebSockets make way by kind (a window, an Origin, or none): a flood of
// one kind replaces its own, never another kind's few; a kind holding more than the
// newcomer's gives way to it; a newcomer that could only replace its own and has none is
// refused.
TEST(ConnectionTable, WebSocketsMakeWayByKind) {
  struct Open {
    std::string name;
    WebSocketKind kind;
  };
  struct KindCase {
    std::string name;
    std::size_t limit;
    std::vector<Open> opens;          // in this order, a second apart
    std::vector<std::string> events;  // "closed X" and "refused X", in order
  };
  const WebSocketKind ext{false, "chrome-extension://abc"};
  const WebSocketKind none;
  const WebSocketKind window{true, std::nullopt};
  const std::vector<KindCase> cases = {
      {"a flood without an Origin replaces its own and keeps the window's",
       3,
       {{"window", window}, {"a", none}, {"b", none}, {"c", none}, {"d", none}},
       {"closed a", "closed b"}},
      {"a flood replaces its own oldest and keeps the extension's",
       3,
       {{"ext", ext}, {"a", none}, {"b", none}, {"c", none}, {"d", none}},
       {"closed a", "closed b"}},
      {"the kind that holds more gives way to a newcomer of another, until they are even",
       3,
       {{"a", none}, {"b", none}, {"c", none}, {"ext", ext}, {"ext 2", ext}},
       {"closed a", "closed ext"}},
      {"a tie goes to the newcomer's own kind",
       3,
       {{"ext", ext}, {"ext 2", ext}, {"a", none}, {"b", none}},
       {"closed a"}},
      {"a newcomer whose own kind has none to replace is refused",
       2,
       {{"ext", ext}, {"a", none}, {"other", WebSocketKind{false, "chrome-extension://other"}}},
       {"refused other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now{};
    ConnectionTable table(10s, [&now] { return now; });
    std::vector<std::string> events;
    for (const auto& open : c.opens) {
      now += 1s;
      const std::uint64_t id = table.add([&events, name = open.name] { events.push_back("closed " + name); });
      if (!table.open_websocket(id, c.limit, open.kind)) events.push_back("refused " + open.name);
    }
    EXPECT_EQ(events, c.events);
  }
}

}  // namespace
}  // namespace wendrill
