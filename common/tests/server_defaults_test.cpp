#include "common/server_defaults.h"

#include <gtest/gtest.h>

#include <string>

namespace parly::common {
namespace {

// The texts made from the numbers are the ones users and peers have always seen.
TEST(ServerDefaults, TextsSpellTheNumbers) {
  EXPECT_EQ(kDefaultServerHost, "127.0.0.1");
  EXPECT_EQ(kDefaultServerPort, 4077);
  EXPECT_EQ(kDefaultServerPortText, "4077");
  EXPECT_EQ(kDefaultServerBaseUrl, "http://127.0.0.1:4077/v1");
  EXPECT_EQ(std::string(kDefaultServerPortText), std::to_string(kDefaultServerPort));
  EXPECT_EQ(kSampleRateHz, 16000u);
}

}  // namespace
}  // namespace parly::common
