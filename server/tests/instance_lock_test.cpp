// The data folder's lock file as a second start reads it: one line with the address the
// holder's API bound, kept when the file is made again.
#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

#include "main/instance_lock.h"
#include "support/temp_dir.h"

namespace wendrill {
namespace {
namespace fs = std::filesystem;

std::string held_address(const fs::path& dir) {
  auto taken = take_instance_lock(dir, "127.0.0.1:9");
  if (!taken) return "error: " + taken.error();
  if (const auto* held = std::get_if<HeldElsewhere>(&*taken)) return held->address;
  return "not held";
}

TEST(InstanceLock, TheBoundAddressReplacesTheOneAskedFor) {
  wendrill_test::TempDir dir;
  const fs::path file = dir.path() / kInstanceLockFile;
  EXPECT_EQ(instance_address(dir.path()), "") << "no file yet";
  auto taken = take_instance_lock(dir.path(), "127.0.0.1:0");
  ASSERT_TRUE(taken);
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(*taken));
  KeptInstanceLock kept(dir.path(), "127.0.0.1:0", std::move(std::get<InstanceLock>(*taken)));
  EXPECT_EQ(wendrill_test::read_file(file), "127.0.0.1:0\n");

  // A longer address, then a shorter one: each leaves its line alone in the file.
  for (const char* bound : {"127.0.0.1:40123", "[::1]:81"}) {
    SCOPED_TRACE(bound);
    kept.record_address(bound);
    EXPECT_EQ(wendrill_test::read_file(file), std::string(bound) + "\n");
    EXPECT_EQ(instance_address(dir.path()), bound);
    EXPECT_EQ(held_address(dir.path()), bound);
  }

  // The file deleted (with the data folder) is made again with the bound address.
  fs::remove(file);
  kept.renew();
  EXPECT_EQ(wendrill_test::read_file(file), "[::1]:81\n");
  EXPECT_EQ(held_address(dir.path()), "[::1]:81");
}

}  // namespace
}  // namespace wendrill
