// The shared failure value: its chain, the kind that survives added context, and the one-line
// propagation helpers.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/try.h"

namespace {

using parly::common::Error;
using parly::common::ErrorKind;

TEST(Error, ContextKeepsTheChainAndTheKind) {
  const Error timed_out =
      Error("candidate timed out after 5ms", ErrorKind::timed_out).context("candidate 2").context("calibration");
  EXPECT_EQ(timed_out.message(), "calibration");
  EXPECT_EQ(timed_out.causes(), (std::vector<std::string>{"candidate 2", "candidate timed out after 5ms"}));
  EXPECT_EQ(timed_out.kind(), ErrorKind::timed_out);
  EXPECT_EQ(timed_out.chain(), "calibration: candidate 2: candidate timed out after 5ms");

  EXPECT_EQ(Error("plain").context("outer").kind(), ErrorKind::general);
  const Error whole("outer", {"middle", "root"}, ErrorKind::cancelled);
  EXPECT_EQ(whole.chain(), "outer: middle: root");
  EXPECT_EQ(whole.kind(), ErrorKind::cancelled);

  const Error closed = Error("failed closing", "broken pipe").as(ErrorKind::closed).context("stream");
  EXPECT_EQ(closed.chain(), "stream: failed closing: broken pipe");
  EXPECT_EQ(closed.kind(), ErrorKind::closed);
}

std::expected<int, Error> parse(bool ok) {
  if (!ok) return std::unexpected(Error("bad number", ErrorKind::general));
  return 4;
}

std::expected<void, Error> check(bool ok) {
  if (!ok) return std::unexpected(Error("cancelled", ErrorKind::cancelled));
  return {};
}

std::expected<int, Error> doubled(bool parse_ok, bool check_ok, int& steps) {
  PARLY_TRY(value, parse(parse_ok));
  ++steps;
  PARLY_TRY_VOID(check(check_ok));
  ++steps;
  return *value * 2;
}

TEST(Try, ReturnsTheFirstFailureUnchangedAndStopsThere) {
  struct Case {
    bool parse_ok;
    bool check_ok;
    std::expected<int, std::string> result;  // the value, or the failure's chain
    int steps;
  };
  const Case cases[] = {
      {true, true, 8, 2},
      {false, true, std::unexpected("bad number"), 0},
      {true, false, std::unexpected("cancelled"), 1},
  };
  for (const auto& c : cases) {
    int steps = 0;
    const auto got = doubled(c.parse_ok, c.check_ok, steps);
    EXPECT_EQ(steps, c.steps);
    ASSERT_EQ(got.has_value(), c.result.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.result);
    } else {
      EXPECT_EQ(got.error().chain(), c.result.error());
    }
  }
  int steps = 0;
  EXPECT_EQ(doubled(true, false, steps).error().kind(), ErrorKind::cancelled);
}

}  // namespace
