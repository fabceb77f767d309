/*
 * Checks that threads asking for the same log target share one logger, also found in the spdlog
 * registry, and that fields are appended to a message as key=value text.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace wendrill_core {
namespace {

TEST(Log, OneLoggerPerTargetEvenWhenAskedConcurrently) {
  std::vector<std::shared_ptr<spdlog::logger>> got(8);
  std::vector<std::thread> threads;
  // Each thread writes its own slot of a vector sized beforehand, so no lock is needed.
  for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = logger("wendrill_core::test"); });
  for (auto& t : threads) t.join();
  for (const auto& l : got) {
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l, got[0]);
  }
  EXPECT_EQ(got[0]->name(), "wendrill_core::test");
  EXPECT_EQ(spdlog::get("wendrill_core::test"), got[0]);
}

TEST(Log, FieldsFollowTheMessage) {
  EXPECT_EQ(with_fields("chunk retry", "index", 3, "attempt", 2), "chunk retry index=3 attempt=2");
  EXPECT_EQ(with_fields("failed to persist job", "error", std::string("disk I/O error")),
            "failed to persist job error=\"disk I/O error\"");
  // Quotes, backslashes and line breaks are escaped, which keeps an entry on one line; an empty
  // value shows as "".
  EXPECT_EQ(with_fields("x", "path", "a\"b\\c\nd", "empty", ""), "x path=\"a\\\"b\\\\c\\nd\" empty=\"\"");
  EXPECT_EQ(with_fields("plain"), "plain");
}

}  // namespace
}  // namespace wendrill_core
