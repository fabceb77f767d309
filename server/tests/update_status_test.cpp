/*
 * Pins down the pure logic behind update checks: reading version texts, comparing them with the
 * running version, and turning messages into the next status. Versions become lists of numbers,
 * and the comparison decides whether a checked release counts as new. The reducer takes the
 * current status, a message, the ignored version and the running version, and returns a step. That
 * step holds the next status, whether the receiver can be dropped, and sometimes a status text. No
 * network, thread or window is involved.
 */
#include "update/update_status.h"

#include <gtest/gtest.h>

#include "app/version.h"

namespace {

using namespace wendrill;
namespace m = update_message;
namespace s = update_status;

TEST(UpdateVersion, ParsesNumbersAndSkipsOtherPieces) {
  using V = std::vector<std::uint64_t>;
  // Leading lowercase v's are removed, the text is split at dots, dashes and pluses, and pieces
  // that are not plain numbers are skipped. So "2.0 beta" gives only 2, because "0 beta" is not a
  // number, and "V1.2" loses its "V1" piece.
  const struct {
    const char* text;
    V numbers;
  } cases[] = {
      {"v1.1.3", {1, 1, 3}},
      {"vv2.0", {2, 0}},
      {"v1.2.10", {1, 2, 10}},
      {"1.2.0-rc.1", {1, 2, 0, 1}},
      {"2.0 beta", {2}},
      {"1.2-beta.7", {1, 2, 7}},
      {"1.2+build.5", {1, 2, 5}},
      {" 1 . 4 ", {1, 4}},
      {"release-7", {7}},
      {"beta", {}},
      {"", {}},
      {"1..2", {1, 2}},
      {"V1.2", {2}},
      {"1.99999999999999999999", {1}},  // beyond 64 bits is not a number
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.numbers) << c.text;
}

TEST(UpdateVersion, ComparesAgainstTheRunningVersion) {
  // The table below is written against 1.1.2, so a new version stops the test here until the rows
  // are adapted.
  ASSERT_STREQ(kVersion, "1.1.2");
  const struct {
    const char* tag;
    bool newer;
  } cases[] = {{"v1.1.3", true}, {"1.1.2.0", false},  {"1.1.2", false},    {"1.1", false},   {"1.2-beta", true},
               {"2", true},      {"", false},         {"v1.1.2.1", true},  {"0.9.9", false}, {"1.1.10", true},
               {"1.2", true},    {"release-7", true}, {"no digits", false}};
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.tag, kVersion), c.newer) << c.tag;
}

// The values are positional, so they depend on the field order of ReleaseInfo.
ReleaseInfo offered_release(std::string version) {
  return ReleaseInfo{std::move(version), "2026-11-02", "notes", "https://example.invalid/x", 42, ""};
}

TEST(UpdateReducer, CheckedReleaseIsAvailableSkippedOrUpToDate) {
  const std::optional<std::string> ignored = "1.2.0";
  auto step = apply_update_message(s::Checking{}, m::Checked{offered_release("1.2.0")}, ignored, kVersion);
  EXPECT_EQ(step.status, UpdateStatus(s::Skipped{offered_release("1.2.0")}));
  // A check's result is its last message, so the receiver can go.
  EXPECT_TRUE(step.drop_receiver);
  EXPECT_FALSE(step.status_text.has_value());

  step = apply_update_message(s::Checking{}, m::Checked{offered_release("1.2.1")}, ignored, kVersion);
  EXPECT_EQ(step.status, UpdateStatus(s::Available{offered_release("1.2.1")}));
  EXPECT_EQ(step.status_text, "Version 1.2.1 is available");

  // The ignored text is compared as raw text: "v1.2.0" is not "1.2.0".
  step = apply_update_message(s::Checking{}, m::Checked{offered_release("v1.2.0")}, ignored, kVersion);
  EXPECT_EQ(step.status, UpdateStatus(s::Available{offered_release("v1.2.0")}));
  EXPECT_EQ(step.status_text, "Version v1.2.0 is available");

  // With its trailing zero this release equals the running version, so only its date is kept.
  step = apply_update_message(s::Checking{}, m::Checked{offered_release("1.1.2.0")}, std::nullopt, kVersion);
  EXPECT_EQ(step.status, UpdateStatus(s::UpToDate{"2026-11-02"}));
  EXPECT_TRUE(step.drop_receiver);
  EXPECT_FALSE(step.status_text.has_value());
}

TEST(UpdateReducer, OtherMessages) {
  auto step = apply_update_message(s::NotChecked{}, m::Checking{}, std::nullopt, kVersion);
  EXPECT_EQ(step.status, UpdateStatus(s::Checking{}));
  // Checking and Installing announce work whose outcome is still to come, so the receiver must
  // stay. Restarting and both kinds of failure end the run and release it.
  EXPECT_FALSE(step.drop_receiver);
  step = apply_update_message(s::Checking{}, m::Checked{std::string("offline")}, std::nullopt, kVersion);
  EXPECT_EQ(step.status, UpdateStatus(s::Failed{"offline"}));
  EXPECT_TRUE(step.drop_receiver);
  step = apply_update_message(s::Available{offered_release("2")}, m::Installing{}, std::nullopt, kVersion);
  EXPECT_EQ(step.status, UpdateStatus(s::Installing{}));
  EXPECT_FALSE(step.drop_receiver);
  step = apply_update_message(s::Installing{}, m::Restarting{}, std::nullopt, kVersion);
  EXPECT_EQ(step.status, UpdateStatus(s::Restarting{}));
  EXPECT_TRUE(step.drop_receiver);
  step = apply_update_message(s::Installing{}, m::InstallFailed{"disk full"}, std::nullopt, kVersion);
  EXPECT_EQ(step.status, UpdateStatus(s::Failed{"disk full"}));
  EXPECT_TRUE(step.drop_receiver);
}

}  // namespace
