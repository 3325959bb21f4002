/*
 * Checks base64_encode against fixed pairs: the standard alphabet, "=" padding for one- and
 * two-byte tails, high bytes, and NUL bytes (given an explicit length so they survive).
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace qorin {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("\xff\xfe\xfd\xfc"), "//79/A==");
  EXPECT_EQ(base64_encode(std::string("\0\0\0\0", 4)), "AAAAAA==");
}

}  // namespace
}  // namespace qorin
