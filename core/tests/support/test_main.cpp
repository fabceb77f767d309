#include <cstring>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Code under test may start its own executable as the metered probe; the test binary
  // answers like a machine with no network manager instead of running the tests again.
  if (argc == 2 && std::strcmp(argv[1], "--metered-probe") == 0) return 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
