/*
 * Pins the two texts an error can give, the message and the diagnostic form, and how CoreResult
 * holds either a value or an error. The errors come from the CoreError factory functions, so a
 * changed wording or factory shows up here.
 */
#include "base/core_error.h"

#include <gtest/gtest.h>

namespace wendrill_core {
namespace {

TEST(CoreError, DisplayTexts) {
  struct Case {
    CoreError error;
    const char* text;
  } cases[] = {
      {CoreError::http("connection refused"), "http error: connection refused"},
      {CoreError::io("No such file or directory"), "io error: No such file or directory"},
      {CoreError::url(UrlError::RelativeUrlWithoutBase), "invalid url: relative URL without a base"},
      {CoreError::not_found("0f8fad5b-d9cb-469f-a165-70867728950e"),
       "download not found: 0f8fad5b-d9cb-469f-a165-70867728950e"},
      {CoreError::already_exists("x"), "download already exists: x"},
      {CoreError::no_range_support(), "server does not support range requests"},
      {CoreError::cancelled(), "cancelled"},
      {CoreError::expired(403), "the download link was refused (HTTP 403)"},
      {CoreError::other(""), ""},
      {CoreError::other("transfer stalled"), "transfer stalled"},
  };
  // The kind supplies a prefix or a whole sentence, except for other(), whose text passes through
  // bare: an empty one gives an empty message.
  for (const auto& c : cases) EXPECT_EQ(error_message(c.error), c.text);
}

TEST(CoreError, DiagnosticForm) {
  EXPECT_EQ(error_debug(CoreError::expired(410)), "Expired(410)");
  EXPECT_EQ(error_debug(CoreError::cancelled()), "Cancelled");
  // The payload is quoted and escaped: the three characters a"b come out as "a\"b".
  EXPECT_EQ(error_debug(CoreError::other("a\"b")), "Other(\"a\\\"b\")");
}

TEST(CoreError, ResultCarriesEither) {
  CoreResult<int> good = 7;
  CoreResult<int> bad = fail(CoreError::cancelled());
  // Asserted first, because the next line dereferences the value.
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(CoreError::Kind::Cancelled));
  CoreResult<void> done;
  EXPECT_TRUE(done.ok());
}

}  // namespace
}  // namespace wendrill_core
