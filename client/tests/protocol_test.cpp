// The control protocol's records and lines, and real conversations with a daemon stand-in over
// daemon.sock.
#include "daemon/protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "ipc/runtime.h"
#include "recording/mic_health.h"
#include "daemon_stand_in.h"
#include "test_support.h"

namespace parly::daemon {
namespace {
namespace fs = std::filesystem;
using parly_cli_test::listen_at;
using parly_cli_test::ScopedEnv;
using parly_cli_test::StandIn;
using parly_cli_test::TempDir;
using parly_cli_test::write_file;

constexpr const char* kPingLine =
    R"({"cmd":"ping","mode":null,"hook_mode":null,"include_debug":null,"hooks_enabled":null,)"
    R"("stop_reason":null,"recording_id":null})";

TEST(DaemonRequest, WireFormTable) {
  EXPECT_EQ(to_json_line(DaemonRequest{.cmd = "ping"}), kPingLine);
  // The initialisers go by position, so they follow the declaration order of the fields. The last
  // one is 2^64 - 1, the largest u64: a writer or reader that went through a double would turn it
  // into 18446744073709551616, and a signed one would make it negative.
  const DaemonRequest full{"transcribe_stop", "live_insert", "copy", false, true, "inactivity", 18446744073709551615u};
  EXPECT_EQ(to_json_line(full),
            R"({"cmd":"transcribe_stop","mode":"live_insert","hook_mode":"copy","include_debug":false,)"
            R"("hooks_enabled":true,"stop_reason":"inactivity","recording_id":18446744073709551615})");
  EXPECT_EQ(decode_request(to_json_line(full)).value(), full);
}

// Each case is read on its own. An array is taken by position: one or three elements leave the
// rest null, while none or eight are refused by length. Unknown keys are skipped whatever they
// hold, but a known key given twice is an error.
TEST(DaemonRequest, ReaderTable) {
  struct Case {
    const char* text;
    std::string error;  // empty: a ping
  } cases[] = {
      {R"({"cmd":"ping"})", ""},
      {kPingLine, ""},
      {R"({"extra":{"a":[1,2]},"cmd":"ping","future":true})", ""},
      {R"({"recording_id":null,"cmd":"ping"})", ""},
      {R"(["ping"])", ""},
      {R"(["ping",null,null])", ""},
      {R"(["ping",null,null,null,null,null,null,null])",
       "invalid length 8, expected struct DaemonRequest with 7 elements"},
      {R"([])", "invalid length 0, expected struct DaemonRequest with 7 elements"},
      {R"({"mode":"live"})", "missing field `cmd`"},
      {R"({"cmd":null})", "invalid type: null, expected a string"},
      {R"({"cmd":"ping","cmd":"stop"})", "duplicate field `cmd`"},
      {R"({"cmd":"ping","include_debug":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"cmd":"ping","recording_id":-4})", "invalid value: integer `-4`, expected u64"},
      {R"("ping")", "invalid type: string \"ping\", expected struct DaemonRequest"},
      {R"(null)", "invalid type: null, expected struct DaemonRequest"},
  };
  for (const auto& c : cases) {
    const auto read = decode_request(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message();
      // Comparing with the complete ping request shows that absent keys and explicit nulls read
      // the same, and that extra keys leave no trace.
      EXPECT_EQ(*read, DaemonRequest{.cmd = "ping"}) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_TRUE(read.error().message().starts_with(c.error + " at line 1 column "))
          << c.text << ": " << read.error().message();
      EXPECT_EQ(read.error().kind(), parly::common::ErrorKind::invalid_input) << c.text;
    }
  }
  // Text after the object is a syntax error, with the parser's own position.
  const auto trailing = decode_request(R"({"cmd":"ping"} {})");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().message().starts_with("parse error at line 1, column ")) << trailing.error().message();
}

TEST(DaemonResponse, AllFourteenKeysInOrder) {
  // Just three fields are set, so the expected text also pins the defaults: the other booleans are
  // false and every optional field is written as null, not left out.
  DaemonResponse reply;
  reply.ok = true;
  reply.running = true;
  reply.pid = 4321;
  EXPECT_EQ(to_json_line(reply),
            R"({"ok":true,"running":true,"recording":false,"ui_visible":false,"pid":4321,"message":null,)"
            R"("transcript":null,"transcript_preview":null,"transcript_updated_at_ms":null,"duration_ms":null,)"
            R"("debug":null,"mic_health":null,"error":null,"error_kind":null})");
  // The tree has to keep insertion order, because callers add keys to it and print it. With a
  // container that sorts its keys, "debug" would come first and this comparison would fail.
  const auto tree = reply.serialize();
  std::vector<std::string> keys;
  for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "running", "recording", "ui_visible", "pid", "message", "transcript",
                                            "transcript_preview", "transcript_updated_at_ms", "duration_ms", "debug",
                                            "mic_health", "error", "error_kind"}));
}

// A line feed ends a message on the socket, so a raw one inside the transcript would cut the reply
// in two. It must travel as the two characters backslash and n and turn back into a line feed when
// decoded.
TEST(DaemonResponse, ALineFeedInATranscriptKeepsTheLineWhole) {
  DaemonResponse reply;
  reply.ok = true;
  reply.transcript = "first line\nsecond line";
  const std::string line = to_json_line(reply);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find(R"("transcript":"first line\nsecond line")"), std::string::npos);
  EXPECT_EQ(decode_response(line).value().transcript, "first line\nsecond line");
  // Here the outer \n are real line breaks of the indented layout, while \\n is the escaped one
  // inside the transcript.
  EXPECT_NE(pretty_response(reply).find("\n  \"transcript\": \"first line\\nsecond line\",\n"), std::string::npos);
}

// A float such as 0.1f is not exactly 0.1. The direct writer prints the shortest digits that
// identify the float, 0.1, but the tree holds doubles, so the same value prints from there as
// 0.10000000149011612.
TEST(DaemonResponse, NestedRecordsRoundTripAndWidenOnlyInTheTree) {
  DaemonResponse reply;
  reply.ok = true;
  reply.recording = true;
  reply.debug = records::RealtimeDebugInfo{};
  reply.debug->audio.avg_rms = 0.1f;
  // The values -20.5 and -12 are exact in binary and look the same in both writers; 0.3f is the
  // one here that shows the widening.
  reply.mic_health = records::MicHealth{records::MicHealthState::good, 1200, -20.5f, -12.0f, 0.3f, 0.0f};
  const auto back = decode_response(to_json_line(reply));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Equality is exact, floats included, so the compact line must carry enough digits to restore
  // the very same float.
  EXPECT_EQ(*back, reply);

  const std::string pretty = pretty_response(reply);
  EXPECT_NE(pretty.find("\n      \"avg_rms\": 0.1,\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\n    \"silence_ratio\": 0.3,\n"), std::string::npos);
  auto tree = reply.serialize();
  tree["parlyServe"] = nullptr;  // a caller's key goes behind the fourteen
  const std::string widened = pretty_json(tree);
  EXPECT_NE(widened.find("\n      \"avg_rms\": 0.10000000149011612,\n"), std::string::npos) << widened;
  EXPECT_NE(widened.find("\n    \"silence_ratio\": 0.30000001192092896,\n"), std::string::npos);
  // The added key comes last, after error_kind, and the text ends at the closing brace with no
  // line feed behind it.
  EXPECT_TRUE(widened.ends_with("\n  \"error\": null,\n  \"error_kind\": null,\n  \"parlyServe\": null\n}"));

  // Where no float is widened, both pretty writers agree to the byte.
  DaemonResponse plain;
  plain.ok = true;
  plain.message = "recording started";
  plain.mic_health = recording::missing_input_mic_health();
  EXPECT_EQ(pretty_response(plain), pretty_json(plain.serialize()));
}

// The four booleans are required and the other keys may be missing or null. A nested record that
// is present must be complete, though: an empty debug object fails on its first missing field. The
// pid 4294967296 is 2^32, one more than a u32 can hold. Unlike a request, a reply given as a short
// array is refused.
TEST(DaemonResponse, ReaderTable) {
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {R"({"ok":false,"running":true,"recording":false,"ui_visible":false,"error":"unknown command: fly"})", ""},
      {R"({"ok":true,"running":true,"recording":false,"ui_visible":false,"debug":null,"mic_health":null})", ""},
      {R"({"running":true,"recording":false,"ui_visible":false})", "missing field `ok`"},
      {R"({"ok":true,"running":true,"recording":false,"ui_visible":false,"pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"ok":true,"running":true,"recording":false,"ui_visible":false,"mic_health":{"state":"good"}})",
       "missing field `duration_ms`"},
      {R"({"ok":true,"running":true,"recording":false,"ui_visible":false,"debug":{}})",
       "missing field `chunks_captured`"},
      {R"({"ok":true,"running":true,"recording":false,"ui_visible":false,"debug":"x"})",
       "invalid type: string \"x\", expected struct RealtimeDebugInfo"},
      {R"([true,true,false,false])", "invalid length 4, expected struct DaemonResponse with 14 elements"},
  };
  for (const auto& c : cases) {
    const auto read = decode_response(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().message();
    } else {
      // This has to stop the test on failure, since the next check calls error(), which is valid
      // only on a result without a value.
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_TRUE(read.error().message().starts_with(c.error + " at line 1 column "))
          << c.text << ": " << read.error().message();
    }
  }
  EXPECT_TRUE(decode_response("").error().message().starts_with("parse error at line 1, column 1"));
}

// Every command of the protocol, each with the keys it reads, through a real socket.
TEST(SendRequest, EveryCommandRoundTrips) {
  TempDir tmp;
  ScopedEnv env("PARLY_RUNTIME_DIR", tmp.path().string());
  // The stand-in answers with the request it understood, so the test sees both directions.
  StandIn daemon(tmp.path() / "daemon.sock", [](const std::expected<DaemonRequest, parly::common::Error>& request) {
    DaemonResponse reply;
    reply.running = true;
    reply.pid = 4242;
    if (!request) return std::optional<std::string>();
    if (request->cmd == "fly") {
      reply.error = "unknown command: fly";
    } else {
      reply.ok = true;
      // The decoded request is encoded again and sent back as the message. The comparison in the
      // loop then covers every field in both directions; an include_debug of false, for example,
      // must not arrive as null.
      reply.message = to_json_line(*request);
      reply.recording = request->cmd.starts_with("transcribe_");
    }
    return std::optional<std::string>(to_json_line(reply));
  });

  const std::vector<DaemonRequest> requests = {
      {.cmd = "ping"},
      {.cmd = "status"},
      {.cmd = "stop"},
      {.cmd = "reload"},
      {.cmd = "transcribe_start", .mode = "live", .hook_mode = "insert", .hooks_enabled = false},
      {.cmd = "transcribe_stop", .mode = "copy", .stop_reason = "inactivity_timeout", .recording_id = 7},
      {.cmd = "transcribe_pause"},
      {.cmd = "transcribe_resume"},
      {.cmd = "transcribe_status", .include_debug = false},
  };
  for (const auto& request : requests) {
    const auto reply = send_request(request);
    ASSERT_TRUE(reply.has_value()) << request.cmd << ": " << reply.error().chain();
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(reply->message, to_json_line(request));
    EXPECT_EQ(reply->pid, 4242u);
    EXPECT_EQ(reply->recording, request.cmd.starts_with("transcribe_"));
  }
  const auto refused = send_request({.cmd = "fly"});
  ASSERT_TRUE(refused.has_value()) << "an ok false reply is an answer, not a failure";
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "unknown command: fly");
  // The ping is the first element of the list, so its line is the first one received. This checks
  // the bytes as sent, which the echoed message can't do because it was decoded and encoded again.
  EXPECT_EQ(daemon.received().front(), kPingLine) << "the request travels as one compact line";
}

TEST(SendRequest, ADaemonThatClosesWithoutAnswering) {
  TempDir tmp;
  StandIn daemon(tmp.path() / "daemon.sock", [](const std::expected<DaemonRequest, parly::common::Error>&) {
    return std::optional<std::string>();
  });
  // A close before any byte counts as an empty reply, not as a read error. The failure therefore
  // comes from the parser, whose own message is kept as the single cause.
  const auto reply = send_request_to(tmp.path() / "daemon.sock", {.cmd = "ping"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "failed parsing daemon response JSON");
  ASSERT_EQ(reply.error().causes().size(), 1u);
  EXPECT_TRUE(reply.error().causes()[0].starts_with("parse error at line 1, column 1")) << reply.error().chain();
}

TEST(SendRequest, AReplyThatIsNotText) {
  TempDir tmp;
  StandIn daemon(tmp.path() / "daemon.sock", [](const std::expected<DaemonRequest, parly::common::Error>&) {
    // The byte 0xff can't occur in UTF-8, so the reply is turned down while it is being read and
    // never reaches the parser; hence "reading" and not "parsing" in the message. The hex escape
    // ends at the brace, which is not a hex digit.
    return std::optional<std::string>("{\"ok\":\xff}");
  });
  const auto reply = send_request_to(tmp.path() / "daemon.sock", {.cmd = "ping"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "failed reading daemon response");
}

TEST(SendRequest, NoSocketAndAPathTooLong) {
  TempDir tmp;
  const fs::path missing = tmp.path() / "daemon.sock";
  const auto none = send_request_to(missing, {.cmd = "ping"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "failed connecting to socket " + missing.string());
  EXPECT_EQ(none.error().causes().size(), 1u);
  EXPECT_NE(none.error().chain().find("No such file or directory"), std::string::npos);

  // A Unix socket address holds 108 bytes of path on Linux, so 120 letters exceed it wherever the
  // temporary directory lies. The directory is not created either, yet the error must name the
  // length and not a missing file.
  const fs::path deep = tmp.path() / std::string(120, 'd') / "daemon.sock";
  const auto too_long = send_request_to(deep, {.cmd = "ping"});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().chain(),
            "failed connecting to socket " + deep.string() + ": socket path too long: " + deep.string());
}

TEST(SendRequest, ASocketOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener under another uid";
  TempDir tmp;
  const fs::path socket = tmp.path() / "daemon.sock";
  // Two pipes keep parent and child in step: the child writes to ready once it listens, and then
  // blocks on done until the parent closes its end.
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    // The listening uid is what the peer credentials report: drop to it before listen().
    const int fd = listen_at(socket);
    // The group is dropped before the user, because a process that has given up root may no longer
    // change its group. Failures leave through _exit, which runs no destructors, so the child does
    // not clean up objects it shares with the parent's test.
    if (fd < 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    char byte = 'r';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);  // until the test is over
    ::_exit(0);
  }
  parly_cli_test::Child listener = parly_cli_test::Child::adopt(pid);
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 0;
  // One byte means the child is listening. The parent has closed its own copy of the write end, so
  // a child that exits early gives a read of 0 here instead of blocking the test.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  const auto reply = send_request_to(socket, {.cmd = "ping"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().chain(),
            "failed connecting to socket " + socket.string() + ": socket belongs to another user");
  ::close(done[1]);
  ::close(ready[0]);
  // Closing done[1] ends the child's read and lets it exit with 0, so that close must come before
  // the child is collected. It works only because the child closed its own copy of done[1] at the
  // start.
  const int status = listener.reap();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// With no socket in the directory, the status is still an ok answer, with running false. The pid
// comes from daemon.pid, whose trailing line feed is accepted.
TEST(StatusResponse, AnswersWithoutADaemon) {
  TempDir tmp;
  ScopedEnv env("PARLY_RUNTIME_DIR", tmp.path().string());
  write_file(tmp.path() / "daemon.pid", "4321\n");
  const DaemonResponse with_pid = status_response();
  EXPECT_TRUE(with_pid.ok);
  EXPECT_FALSE(with_pid.running);
  EXPECT_FALSE(with_pid.recording);
  EXPECT_FALSE(with_pid.ui_visible);
  EXPECT_EQ(with_pid.pid, 4321u);
  DaemonResponse expected;
  expected.ok = true;
  expected.pid = 4321;
  EXPECT_EQ(with_pid, expected) << "every other key null";

  fs::remove(tmp.path() / "daemon.pid");
  // The file is looked up again on each call, so once it is removed the pid is null instead of the
  // earlier 4321.
  EXPECT_EQ(status_response().pid, std::nullopt);
}

TEST(StatusResponse, ReturnsTheDaemonsReplyUnchanged) {
  TempDir tmp;
  ScopedEnv env("PARLY_RUNTIME_DIR", tmp.path().string());
  DaemonResponse answer;
  answer.ok = true;
  answer.running = true;
  answer.pid = 99;
  answer.message = "daemon running";
  StandIn daemon(tmp.path() / "daemon.sock", [&](const std::expected<DaemonRequest, parly::common::Error>& request) {
    // An ASSERT can't be used here: it returns without a value, and this lambda must return one.
    EXPECT_TRUE(request.has_value());
    EXPECT_EQ(request->cmd, "status");
    return std::optional<std::string>(to_json_line(answer));
  });
  EXPECT_EQ(status_response(), answer);
}

TEST(Framing, ReadLineStopsAtTheFirstLineFeedAndTrimsTheEnd) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string big(20000, 'x');  // longer than the read buffer
  // Both lines are written before anything is read, on a single thread, so together they must fit
  // in the socket's buffer; a far longer string would block here. The blanks and the carriage
  // return before the line feed are what read_line has to trim.
  ASSERT_TRUE(write_line(fds[0], big + " \t\r").has_value());
  ASSERT_TRUE(write_line(fds[0], "second").has_value());
  const auto line = read_line(fds[1]);
  ASSERT_TRUE(line.has_value());
  // The 20000 characters take several reads to collect, and "second", already waiting in the
  // socket, must not end up in the result.
  EXPECT_EQ(*line, big);
  ::close(fds[0]);
  ::close(fds[1]);

  // Writing to a peer that has gone is an error, not the end of the process.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  // Such a write raises SIGPIPE by default, which would kill the whole test program, so write_line
  // has to get the failure back as an error value.
  EXPECT_FALSE(write_line(fds[0], "ping").has_value());
  ::close(fds[0]);
}

}  // namespace
}  // namespace parly::daemon
