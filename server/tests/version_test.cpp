/*
 * Checks that kVersion equals the WENDRILL_VERSION text of the build.
 */
#include "app/version.h"

#include <gtest/gtest.h>

TEST(Version, MatchesBuild) { EXPECT_STREQ(wendrill::kVersion, WENDRILL_VERSION); }
