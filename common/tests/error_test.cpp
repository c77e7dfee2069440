// The shared failure value: its chain, the kind that survives added context, and the one-line
// propagation helpers.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/exit_status.h"
#include "common/try.h"

namespace {

using parly::common::Error;
using parly::common::ErrorKind;

// Checks failures as values: built, wrapped in context, mapped to exit statuses and names, and
// passed up by the try macros. The Error tests compare chain and kind after wrapping, the
// ExitStatus tests go through both directions of each mapping, and the last test counts how far a
// function got before it returned.
TEST(Error, ContextKeepsTheChainAndTheKind) {
  const Error timed_out =
      Error("candidate timed out after 5ms", ErrorKind::timed_out).context("candidate 2").context("calibration");
  EXPECT_EQ(timed_out.message(), "calibration");
  EXPECT_EQ(timed_out.causes(), (std::vector<std::string>{"candidate 2", "candidate timed out after 5ms"}));
  EXPECT_EQ(timed_out.kind(), ErrorKind::timed_out);
  EXPECT_EQ(timed_out.chain(), "calibration: candidate 2: candidate timed out after 5ms");

  EXPECT_EQ(Error("plain").context("outer").kind(), ErrorKind::general);
  // The causes are given from the outermost to the root, the same order in which chain() joins
  // them.
  const Error whole("outer", {"middle", "root"}, ErrorKind::cancelled);
  EXPECT_EQ(whole.chain(), "outer: middle: root");
  EXPECT_EQ(whole.kind(), ErrorKind::cancelled);

  // The second text becomes a cause, and as() changes the kind without touching the words.
  const Error closed = Error("failed closing", "broken pipe").as(ErrorKind::closed).context("stream");
  EXPECT_EQ(closed.chain(), "stream: failed closing: broken pipe");
  EXPECT_EQ(closed.kind(), ErrorKind::closed);
}

TEST(Error, ThePeersStatusIsDataThatSurvivesContext) {
  const Error refused =
      Error("http status 409", ErrorKind::rejected).with_peer_status(409).context("calibration start");
  EXPECT_EQ(refused.peer_status(), 409);
  EXPECT_EQ(refused.kind(), ErrorKind::rejected);
  EXPECT_EQ(refused.chain(), "calibration start: http status 409");
  // The number in the message is not parsed; a status is there only when with_peer_status gave it.
  EXPECT_FALSE(Error("http status 409", ErrorKind::rejected).peer_status());
}

TEST(ExitStatus, EachKindWithAStatusReadsBackAndTheRestFailWithOne) {
  using parly::common::error_kind_for_exit_status;
  using parly::common::exit_status_for;
  // Three kinds share status 1, so only the other seven can be told apart from the status alone.
  const struct {
    ErrorKind kind;
    int status;
  } cases[] = {
      {ErrorKind::unreachable, 3},
      {ErrorKind::timed_out, 4},
      {ErrorKind::model_unusable, 5},
      {ErrorKind::busy, 6},
      {ErrorKind::input_lost, 7},
      {ErrorKind::action_failed, 8},
      {ErrorKind::transcription_failed, 9},
      {ErrorKind::general, 1},
      {ErrorKind::rejected, 1},
      {ErrorKind::corrupt, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exit_status_for(c.kind), c.status) << c.status;
    // Status 1 cannot lead back to rejected or corrupt; the loop below expects it to read as
    // general.
    if (c.status != 1) {
      EXPECT_EQ(error_kind_for_exit_status(c.status), c.kind) << c.status;
    }
  }
  // Statuses that name no kind: success, a failure without its own, usage, forwarding, a signal.
  for (const int status : {0, 1, 2, 10, 127, -1}) {
    EXPECT_EQ(error_kind_for_exit_status(status), ErrorKind::general) << status;
  }
}

// The names records carry: every kind reads back from its own; a name this build does not know
// (a newer peer's, a typo, another case) names no kind, so the reader goes by the words.
TEST(ExitStatus, EveryKindsNameReadsBackAndUnknownNamesAreGeneral) {
  using parly::common::error_kind_name;
  using parly::common::error_kind_named;
  // Walks the enum by number, which relies on its values running from 0 without gaps up to
  // transcription_failed. A kind added after that one is covered only once this bound moves.
  for (int k = 0; k <= static_cast<int>(ErrorKind::transcription_failed); ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    EXPECT_EQ(error_kind_named(error_kind_name(kind)), kind) << error_kind_name(kind);
  }
  EXPECT_EQ(error_kind_name(ErrorKind::busy), "busy");
  EXPECT_EQ(error_kind_name(ErrorKind::input_lost), "input_lost");
  // Matching is exact: the capital in "Busy" or the space in "timed out" is enough to name no
  // kind.
  for (const char* name : {"", "Busy", "recording_busy", "timed out"}) {
    EXPECT_EQ(error_kind_named(name), ErrorKind::general) << name;
  }
}

std::expected<int, Error> parse(bool ok) {
  if (!ok) return std::unexpected(Error("bad number", ErrorKind::general));
  return 4;
}

std::expected<void, Error> check(bool ok) {
  if (!ok) return std::unexpected(Error("cancelled", ErrorKind::cancelled));
  return {};
}

// Counts the steps passed in the caller's variable, because a failure returned early leaves no
// other trace of where it stopped.
std::expected<int, Error> doubled(bool parse_ok, bool check_ok, int& steps) {
  // Leaves the function with parse's failure before the first count; otherwise value is
  // dereferenced below to reach the number.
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
    // With both steps passing, parse gives 4 and the result is 8.
    std::expected<int, std::string> result;  // the value, or the failure's chain
    // 0 when parse fails, 1 when parse passes and check fails, 2 when both pass.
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
  // The table compares only the chain, so the kind is checked apart, with one that differs from
  // general.
  int steps = 0;
  EXPECT_EQ(doubled(true, false, steps).error().kind(), ErrorKind::cancelled);
}

}  // namespace
