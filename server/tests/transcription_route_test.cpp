// POST /v1/audio/transcriptions over a real loopback server with a scripted backend: exact bodies
// per response format, the form rules, the profile headers and line, the key check, decode and
// backend failures, and the body and duration limits.
#include "parly_testing/wav.h"
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve/routes.h"
#include "serve/start.h"
#include "serve/transcription_route.h"
#include "server_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
using serve_test::RunningServer;

// A backend with the engine backend's prompt shape (left 32, right 17, prefix 39) whose
// transcripts are scripted; it records its calls and resets.
class ScriptedBackend final : public serve::RealtimeBackend {
 public:
  // The fixture and the backend share one Script through a shared_ptr, so a test can queue results
  // and read the log after the backend itself has moved into the server.
  struct Script {
    std::mutex mutex;
    std::vector<std::string> log;
    // Used in FIFO order, one result per call. An empty queue is no error: the call then answers
    // "hello", which is why most tests queue nothing.
    std::deque<serve::TranscribeResult> results;
    // One-shot: the call that throws clears it first.
    bool throw_next = false;
  };

  explicit ScriptedBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  std::string_view name() const override { return "voxparly"; }
  std::optional<std::size_t> prompt_prefix_len() const override { return 39; }
  std::optional<std::uint32_t> transcription_delay_ms() const override { return 480; }
  // Every upload opens a stream and drops it: logged as "reset", as a fresh state on both sides.
  std::expected<serve::StreamId, serve::Error> open_stream() override {
    // Backend calls come from the server while the test reads the same log through the fixture, so
    // both sides take this mutex.
    std::lock_guard lock(script_->mutex);
    script_->log.emplace_back("reset");
    // The id is a constant because the other methods ignore the id they are given; the script
    // cannot tell two streams apart.
    return 1;
  }
  void close_stream(serve::StreamId) override {
    std::lock_guard lock(script_->mutex);
    // Closing logs the same word as opening, so one complete upload reads "reset", the call,
    // "reset". A missing last entry means that the stream was left open.
    script_->log.emplace_back("reset");
  }
  serve::TranscribeResult transcribe_recording(serve::StreamId, std::span<const std::int16_t> pcm, std::size_t budget,
                                               const serve::CancelFlag* = nullptr) override {
    std::lock_guard lock(script_->mutex);
    // Logged before the outcome is chosen, so a call that throws or fails still leaves its line.
    // Only the sample count and the budget come from the arguments; 16000 and "final" are fixed
    // text and prove nothing about the rate the caller used.
    script_->log.push_back(fmt::format("call({},{},{},{})", pcm.size(), 16000, "final", budget));
    if (script_->throw_next) {
      script_->throw_next = false;
      throw std::runtime_error("engine fell over");
    }
    if (script_->results.empty()) return std::optional<std::string>("hello");
    // Moved out before the pop, since pop_front destroys the element.
    auto result = std::move(script_->results.front());
    script_->results.pop_front();
    return result;
  }

 private:
  std::shared_ptr<Script> script_;
};

struct Reply {
  unsigned status = 0;
  std::string body;
  // A name that occurs twice in a response keeps its last value.
  std::map<std::string, std::string> headers;  // names in lower case

  // Gives an empty string for an absent header, so comparing with "" is how the tests assert
  // absence; it cannot tell a missing header from an empty one.
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends one request over a fresh blocking connection and reads the whole reply. The Beast calls
// used here throw on error, so a broken connection fails the test instead of returning a reply
// with status 0.
Reply post(std::uint16_t port, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, target, 11};
  request.set(bhttp::field::host, "127.0.0.1");
  // insert adds a field where set would replace it, so a name listed twice goes out twice.
  for (const auto& [name, value] : headers) request.insert(name, value);
  request.body() = body;
  // Derives Content-Length from the body, so it has to follow the assignment of the body.
  request.prepare_payload();
  bhttp::write(stream, request);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts the parser's default body limit, so that a long reply cannot fail the read on the
  // client's side.
  parser.body_limit(boost::none);
  bhttp::read(stream, buffer, parser);
  Reply reply;
  reply.status = parser.get().result_int();
  reply.body = parser.get().body();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  return reply;
}

// One form field. The constructor lets tests write {"model", "m"} for a plain field and add a file
// name and a content type only where they matter.
struct Part {
  Part(std::string name, std::string content, std::optional<std::string> file_name = std::nullopt,
       std::optional<std::string> content_type = std::nullopt)
      : name(std::move(name)),
        content(std::move(content)),
        file_name(std::move(file_name)),
        content_type(std::move(content_type)) {}

  std::string name;
  std::string content;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

// Must not occur inside any part's content, since form() does not check for it and the part would
// end early.
constexpr const char* kBoundary = "parly-test-boundary-7d1f";

// Builds the multipart body that matches kBoundary. An empty list gives just the closing
// delimiter; names and file names are copied unescaped, so they must hold no quotes or line
// breaks.
std::string form(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& part : parts) {
    body += std::string("--") + kBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.file_name) body += "; filename=\"" + *part.file_name + "\"";
    body += "\r\n";
    if (part.content_type) body += "Content-Type: " + *part.content_type + "\r\n";
    // The first CRLF makes the blank line that ends the part's headers. The last one belongs to
    // the delimiter that follows, not to the content, so the server sees exactly part.content.
    body += "\r\n" + part.content + "\r\n";
  }
  body += std::string("--") + kBoundary + "--\r\n";
  return body;
}

// 16-bit mono PCM WAV bytes.
std::string wav(std::size_t samples, std::uint32_t rate = 16000, std::int16_t value = 1000) {
  std::vector<std::int16_t> pcm(samples);
  // Samples alternate in sign, so the default gives 1000, -1000, 1000 and so on. The negation
  // happens in int, hence the cast back to 16 bits.
  for (std::size_t i = 0; i < samples; ++i) pcm[i] = static_cast<std::int16_t>(i % 2 == 0 ? value : -value);
  return parly_testing::mono_wav(pcm, rate);
}

Part file_part(std::string bytes, std::string name = "speech.wav") {
  return Part{"file", std::move(bytes), std::move(name), "audio/wav"};
}

// The exact bytes of an error reply, {"error":{"message":...,"type":...}}. The library's default
// object keeps its keys sorted and dump() adds no blanks, so the tests can compare whole strings.
std::string error_body(std::string_view message, std::string_view type) {
  return nlohmann::json{{"error", {{"message", message}, {"type", type}}}}.dump();
}

// Members are initialised in the order of declaration, so tmp must stay first: both folder
// variables and model_dir are built from its path. The script and out live here so that they
// outlast the server, which each test holds as a local.
class TranscriptionRouteTest : public ::testing::Test {
 protected:
  serve_test::TempDir tmp;
  serve_test::ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  serve_test::ScopedEnv runtime{"PARLY_RUNTIME_DIR", (tmp.path() / "run").string()};
  serve_test::ScopedEnv api_env{"PARLY_API_KEY", std::nullopt};
  fs::path model_dir = tmp.path() / "models" / "model-4bit";
  std::shared_ptr<ScriptedBackend::Script> script = std::make_shared<ScriptedBackend::Script>();
  std::ostringstream out;

  // The order matters. The helper first writes a whole model folder with an empty special_tokens
  // list, then the second write replaces tekken.json with one that has two tokens. Swapped, the
  // empty list would win.
  void SetUp() override {
    serve_test::write_complete_model(model_dir);
    serve_test::write_file(
        model_dir / "tekken.json",
        R"({"special_tokens":[{"rank":1,"token_str":"<s>"},{"rank":32,"token_str":"[STREAMING_PAD]"}]})");
  }

  RunningServer started(std::optional<std::string> api_key = std::nullopt) {
    serve::Cli cli;
    // Port 0 lets the system pick a free port, so tests do not collide; they read the real one
    // from server.port().
    cli.port = 0;
    cli.model_dir = model_dir;
    cli.api_key = api_key;
    // Copies the shared_ptr into the factory, so the backend it makes and the test work on the
    // same Script. The settings are ignored, as nothing in the scripted backend depends on the
    // model.
    auto factory =
        [s = script](serve::VoxparlySettings) -> std::expected<std::unique_ptr<serve::RealtimeBackend>, serve::Error> {
      return std::make_unique<ScriptedBackend>(s);
    };
    serve::ServeHooks hooks;
    hooks.voxparly = factory;
    // The server keeps its start-up output away from the test's own stdout by writing into the
    // fixture's stream.
    hooks.out = &out;
    auto server = serve::Server::start(cli, hooks);
    // An ASSERT would not compile here, because the function returns a value. The message is
    // evaluated only on failure, so error() is not called on a server that did start.
    EXPECT_TRUE(server.has_value()) << server.error().chain();
    return RunningServer(std::move(*server));
  }

  // Takes the headers by value in order to append the content type, whose boundary has to be the
  // one form() writes.
  Reply transcribe(std::uint16_t port, const std::vector<Part>& parts,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("content-type", std::string("multipart/form-data; boundary=") + kBoundary);
    return post(port, "/v1/audio/transcriptions", headers, form(parts));
  }

  // Returns a copy taken under the lock, so a comparison never reads the vector while a request
  // changes it.
  std::vector<std::string> log() {
    std::lock_guard lock(script->mutex);
    return script->log;
  }
};

// The full trace of one upload of 16000 samples: stream opened, one call with a budget of 22,
// stream closed. Tests compare the whole vector, so a second call or an extra reset fails them as
// well.
const std::vector<std::string> kOneSecondCall = {"reset", "call(16000,16000,final,22)", "reset"};

TEST_F(TranscriptionRouteTest, OnlyAFilePartGivesTheJsonTranscript) {
  RunningServer server = started();
  const Reply reply = transcribe(server.port(), {file_part(wav(16000))});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"text":"hello"})");
  EXPECT_EQ(reply.header("content-type"), "application/json");
  // No profile was asked for, so the figures have to be absent.
  EXPECT_EQ(reply.header("x-parly-profile-total-ms"), "");
  EXPECT_EQ(log(), kOneSecondCall);
}

// The format is trimmed and its case ignored: " TEXT \r\n" selects text, and "XML" is quoted back
// as xml. With several format parts the last one that is not blank wins, so "text" then "  " stays
// text while "text" then "json" gives json.
TEST_F(TranscriptionRouteTest, ResponseFormats) {
  struct Case {
    const char* what;
    std::vector<Part> extra;
    unsigned status;
    std::string body;
    std::string content_type;
  };
  const std::string json_body = R"({"text":"hello"})";
  const Case cases[] = {
      {"TEXT with blanks", {{"response_format", " TEXT \r\n"}}, 200, "hello", "text/plain; charset=utf-8"},
      {"verbose_json", {{"response_format", "verbose_json"}}, 200, json_body, "application/json"},
      {"empty part keeps json", {{"response_format", ""}}, 200, json_body, "application/json"},
      {"later non-empty wins",
       {{"response_format", "text"}, {"response_format", "  "}},
       200,
       "hello",
       "text/plain; charset=utf-8"},
      {"later wins over earlier",
       {{"response_format", "text"}, {"response_format", "json"}},
       200,
       json_body,
       "application/json"},
      {"any model", {{"model", "no-such-model"}}, 200, json_body, "application/json"},
      {"unknown part", {{"temperature", "0.2"}}, 200, json_body, "application/json"},
      {"xml",
       {{"response_format", "XML"}},
       400,
       error_body("unsupported response_format: xml. Supported formats: json, text, verbose_json",
                  "invalid_request_error"),
       "application/json"},
  };
  RunningServer server = started();
  for (const auto& c : cases) {
    std::vector<Part> parts = c.extra;
    // The file goes last, after the fields under test. All cases share one server, as no case
    // queues a result and each successful one therefore gets "hello".
    parts.push_back(file_part(wav(16000)));
    const Reply reply = transcribe(server.port(), parts);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
    EXPECT_EQ(reply.header("content-type"), c.content_type) << c.what;
  }
}

// Each refusal has its own message, and the first case fixes their precedence: with neither a file
// nor a known format, the format is what gets reported.
TEST_F(TranscriptionRouteTest, FormRefusalsInTheirOrder) {
  struct Case {
    const char* what;
    std::string body;
    std::string message;
  };
  // Carries no line end, so that b + "--\r\n" is a lone closing delimiter and b + "\r\n..." opens
  // a part by hand.
  const std::string b = std::string("--") + kBoundary;
  // The truncated bodies stop inside a part, without a closing delimiter, and the message names
  // the field being read at that point. The HTTP message itself is complete, since post() sets
  // Content-Length to what it really sends; only the form inside is cut short.
  const Case cases[] = {
      {"no file and an unknown format first", form({{"response_format", "srt"}}),
       "unsupported response_format: srt. Supported formats: json, text, verbose_json"},
      {"no file", form({{"model", "m"}}), "missing multipart field 'file'"},
      {"no parts at all", b + "--\r\n", "missing multipart field 'file'"},
      {"not a form body", "plain bytes", "invalid multipart payload: Error parsing `multipart/form-data` request"},
      {"truncated file", b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\nRIFF",
       "failed reading file field: Error parsing `multipart/form-data` request"},
      {"truncated format", b + "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njs",
       "failed reading response_format field: Error parsing `multipart/form-data` request"},
      {"truncated model", b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nvox",
       "failed reading model field: Error parsing `multipart/form-data` request"},
  };
  RunningServer server = started();
  for (const auto& c : cases) {
    // Uses post() directly because these bodies are raw bytes that form() could not produce.
    const Reply reply = post(server.port(), "/v1/audio/transcriptions",
                             {{"content-type", std::string("multipart/form-data; boundary=") + kBoundary}}, c.body);
    EXPECT_EQ(reply.status, 400u) << c.what;
    EXPECT_EQ(reply.body, error_body(c.message, "invalid_request_error")) << c.what;
  }
  // Checked once for all cases: a refused form must not even open a stream.
  EXPECT_TRUE(log().empty());
}

// The server has a key and these requests carry none, yet the answer is 400 and not 401, which
// shows that the boundary is looked at first. An empty quoted boundary counts as invalid. The
// reply is plain text, unlike the JSON of the other refusals.
TEST_F(TranscriptionRouteTest, BoundaryRejectionComesBeforeTheKey) {
  RunningServer server = started("sekrit");
  for (const char* type : {"application/json", "multipart/form-data", "multipart/form-data; boundary=\"\""}) {
    const Reply reply = post(server.port(), "/v1/audio/transcriptions", {{"content-type", type}}, "{}");
    EXPECT_EQ(reply.status, 400u) << type;
    EXPECT_EQ(reply.body, "Invalid `boundary` for `multipart/form-data` request") << type;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << type;
  }
  // Without any content type only the status is pinned, not the wording.
  const Reply no_type = post(server.port(), "/v1/audio/transcriptions", {}, "{}");
  EXPECT_EQ(no_type.status, 400u);
}

// The match is exact: one blank after "Bearer", and case counts. The keys one character too short
// and one too long would slip through a comparison that checks only a common prefix.
TEST_F(TranscriptionRouteTest, BearerKey) {
  struct Case {
    std::optional<std::string> authorization;
    unsigned status;
  };
  const Case cases[] = {
      {"Bearer sekrit", 200}, {"Bearer  sekrit", 401}, {"bearer sekrit", 401},
      {std::nullopt, 401},    {"Bearer sekri", 401},   {"Bearer sekrit2", 401},
  };
  RunningServer server = started("sekrit");
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // The case without a value sends no header at all, which differs from sending an empty one.
    if (c.authorization) headers.emplace_back("authorization", *c.authorization);
    const Reply reply = transcribe(server.port(), {file_part(wav(1280))}, headers);
    EXPECT_EQ(reply.status, c.status) << c.authorization.value_or("(none)");
    if (c.status == 401) {
      EXPECT_EQ(reply.body, error_body("unauthorized", "auth_error"));
    }
  }
}

// Blanks and tabs around the value are dropped, then it must equal true, yes or 1 in lower case. A
// control byte, a non-ASCII letter or a blank inside the value turns it off, as does an absent
// header.
TEST(TranscriptionProfile, HeaderValuesThatTurnItOn) {
  struct Case {
    std::optional<std::string_view> value;
    bool on;
  };
  const Case cases[] = {
      {"true", true}, {"yes", true}, {"1", true},         {" yes ", true},       {"\t1\t", true},       {"TRUE", false},
      {"on", false},  {"", false},   {"true\x01", false}, {"y\xC3\xA9s", false}, {std::nullopt, false}, {"1 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(serve::routes::profile_requested(c.value), c.on) << c.value.value_or("(none)");
}

// Names match without regard to case: the old X-Parly-Audio-Ms goes away and the new entry lands
// at the end, after "other". The value is the largest 64-bit unsigned number, so formatting
// through a signed type would show up as -1.
TEST(TranscriptionProfile, InsertReplacesAHeaderOfTheSameName) {
  serve::routes::Reply reply;
  reply.headers = {{"X-Parly-Audio-Ms", "5"}, {"other", "x"}};
  serve::routes::insert_profile_header(reply, "x-parly-audio-ms", 18446744073709551615ull);
  EXPECT_EQ(reply.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"other", "x"}, {"x-parly-audio-ms", "18446744073709551615"}}));
}

// Seven different values make any swap of two figures visible. The text includes the final
// newline.
TEST(TranscriptionProfile, LineCarriesTheSevenFiguresInOrder) {
  const serve::routes::TranscriptionTimings t{.total_ms = 1,
                                              .multipart_ms = 2,
                                              .decode_ms = 3,
                                              .transcribe_ms = 4,
                                              .audio_bytes = 5,
                                              .audio_samples = 6,
                                              .audio_ms = 7};
  EXPECT_EQ(serve::routes::profile_line(t),
            "parly-serve audio transcription profile totalMs=1 multipartMs=2 decodeMs=3 transcribeMs=4 audioBytes=5 "
            "audioSamples=6 audioMs=7\n");
}

TEST_F(TranscriptionRouteTest, ProfilingAddsHeadersAndALine) {
  RunningServer server = started();
  const std::string bytes = wav(24000);  // 1.5 s
  // The server runs inside the test process, so its stderr can be captured here. The capture ends
  // as soon as the reply is in, so the profile line has to be written before the reply completes.
  testing::internal::CaptureStderr();
  const Reply reply = transcribe(server.port(), {file_part(bytes)}, {{"x-parly-profile", " yes "}});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"text":"hello"})");
  // The byte figure counts the uploaded WAV file with its header, not just the samples; 24000
  // samples at 16 kHz make the 1500 ms below.
  EXPECT_EQ(reply.header("x-parly-audio-bytes"), std::to_string(bytes.size()));
  EXPECT_EQ(reply.header("x-parly-audio-samples"), "24000");
  EXPECT_EQ(reply.header("x-parly-audio-ms"), "1500");
  // Timings change from run to run, so only their form is checked: present and made of digits.
  for (const char* name : {"x-parly-profile-total-ms", "x-parly-profile-multipart-ms", "x-parly-profile-decode-ms",
                           "x-parly-profile-transcribe-ms"}) {
    const std::string value = reply.header(name);
    EXPECT_FALSE(value.empty()) << name;
    EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << name << "=" << value;
  }
  // Built from the header values just received, so the line and the headers must report the same
  // measurement.
  const std::string expected_line = fmt::format(
      "parly-serve audio transcription profile totalMs={} multipartMs={} decodeMs={} transcribeMs={} audioBytes={} "
      "audioSamples=24000 audioMs=1500\n",
      reply.header("x-parly-profile-total-ms"), reply.header("x-parly-profile-multipart-ms"),
      reply.header("x-parly-profile-decode-ms"), reply.header("x-parly-profile-transcribe-ms"), bytes.size());
  // Searches instead of comparing, since other messages may share stderr.
  EXPECT_NE(err.find(expected_line), std::string::npos) << err;

  // Error replies carry no figures.
  testing::internal::CaptureStderr();
  const Reply refused = transcribe(server.port(), {{"model", "m"}}, {{"x-parly-profile", "1"}});
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("profile"), std::string::npos);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.header("x-parly-profile-total-ms"), "");
}

// A valid WAV without samples is a success with an empty transcript, in contrast to a file of zero
// bytes, which is refused. No stream is opened, so the log stays empty instead of showing two
// resets, and the transcribe time is 0.
TEST_F(TranscriptionRouteTest, NoSamplesNeverReachTheBackend) {
  RunningServer server = started();
  const Reply reply = transcribe(server.port(), {file_part(wav(0))}, {{"x-parly-profile", "true"}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"text":""})");
  EXPECT_EQ(reply.header("x-parly-profile-transcribe-ms"), "0");
  EXPECT_EQ(reply.header("x-parly-audio-samples"), "0");
  EXPECT_EQ(reply.header("x-parly-audio-ms"), "0");
  EXPECT_TRUE(log().empty());
}

// A transcript of nothing but whitespace becomes empty, but " hi there" keeps its blank, so the
// text is not trimmed in general. A missing transcript also gives "", and a failure joins its
// causes with ": ".
TEST_F(TranscriptionRouteTest, TranscriptsAndBackendOutcomes) {
  struct Case {
    const char* what;
    serve::TranscribeResult result;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"whitespace only", std::optional<std::string>("  \n "), 200, R"({"text":""})"},
      {"leading blank kept", std::optional<std::string>(" hi there"), 200, R"({"text":" hi there"})"},
      {"no transcript", std::optional<std::string>(), 200, R"({"text":""})"},
      {"unicode", std::optional<std::string>("Grüße"), 200, R"({"text":"Grüße"})"},
      {"failure with causes", std::unexpected(serve::Error("decode failed", "out of memory")), 500,
       error_body("backend transcription error: decode failed: out of memory", "server_error")},
  };
  RunningServer server = started();
  for (const auto& c : cases) {
    {
      // The inner scope has to release the lock before the request goes out. The backend takes the
      // same mutex, so holding it while waiting for the reply would deadlock.
      std::lock_guard lock(script->mutex);
      // Cleared for each case so that the comparison at the end sees one upload only.
      script->log.clear();
      script->results.push_back(c.result);
    }
    const Reply reply = transcribe(server.port(), {file_part(wav(16000))});
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
    // Holds for the failing case too: an error from the backend must not leave its stream open.
    EXPECT_EQ(log(), kOneSecondCall) << c.what;
  }
}

TEST_F(TranscriptionRouteTest, ABackendThatThrowsIsReportedBrokenEverywhere) {
  RunningServer server = started();
  // The flag clears itself on the first call, so the refusal of the second request cannot come
  // from another throw; it shows that the server remembered the failure.
  script->throw_next = true;
  const Reply first = transcribe(server.port(), {file_part(wav(16000))});
  EXPECT_EQ(first.status, 500u);
  EXPECT_EQ(first.body,
            error_body("backend transcription error: engine call failed: engine fell over", "server_error"));
  EXPECT_EQ(log(), kOneSecondCall) << "the backend was reset even so";
  // From then on the server says why it cannot work, instead of failing each request anew.
  const Reply second = transcribe(server.port(), {file_part(wav(16000))});
  // The status moves from 500 to 503 and the error type changes with it, so a client can tell a
  // failed request from a server that can no longer work.
  EXPECT_EQ(second.status, 503u);
  EXPECT_EQ(second.body, error_body("backend call failed: engine fell over", "service_unavailable"));
  // Health and status still answer with JSON after the failure and repeat the reason given in the
  // 503.
  const auto health = nlohmann::json::parse(serve_test::http_get(server.port(), "/v1/health").body);
  EXPECT_EQ(health["ok"], false);
  EXPECT_EQ(health["backendError"], "backend call failed: engine fell over");
  const auto status = nlohmann::json::parse(serve_test::http_get(server.port(), "/v1/status").body);
  EXPECT_EQ(status["state"], "backend_failed");
  EXPECT_EQ(status["modelLoaded"], false);
  EXPECT_EQ(status["backendError"], "backend call failed: engine fell over");
}

// An empty upload is treated like one that is not audio, with the same message. Both use the type
// invalid_audio_error, which sets them apart from the form errors.
TEST_F(TranscriptionRouteTest, UndecodableUploads) {
  RunningServer server = started();
  struct Case {
    const char* what;
    Part file;
    std::string message;
  };
  const Case cases[] = {
      {"text file",
       {"file", "Dear diary,\nnothing to hear here.\n", "notes.txt", "text/plain"},
       "failed parsing audio: failed probing audio payload: Invalid data found when processing input"},
      {"empty file",
       {"file", "", "empty.wav", "audio/wav"},
       "failed parsing audio: failed probing audio payload: Invalid data found when processing input"},
  };
  for (const auto& c : cases) {
    const Reply reply = transcribe(server.port(), {c.file});
    EXPECT_EQ(reply.status, 400u) << c.what;
    EXPECT_EQ(reply.body, error_body(c.message, "invalid_audio_error")) << c.what;
  }
  EXPECT_TRUE(log().empty());
}

TEST_F(TranscriptionRouteTest, RecordingsBeyondTwoMebibytesAreTaken) {
  RunningServer server = started();
  // 100 s of 16 kHz audio: 3.2 MB, over the server-wide limit, under the route's.
  const Reply reply = transcribe(server.port(), {file_part(wav(1'600'000))});
  EXPECT_EQ(reply.status, 200u) << reply.body;
  // A hundred times the audio still arrives as one call with all samples; the budget grows from 22
  // to 1260.
  EXPECT_EQ(log(), (std::vector<std::string>{"reset", "call(1600000,16000,final,1260)", "reset"}));
}

// Pins both sides of the limit: 4,800,001 samples at 8 kHz are refused, 4,800,000 are accepted.
// The larger file is about 9.6 MB, far below the 64 MiB body limit, so this 413 can only come from
// the duration.
TEST_F(TranscriptionRouteTest, AudioLongerThanTenMinutesIsRefused) {
  RunningServer server = started();
  // 8 kHz keeps the file small: ten minutes and one sample.
  const Reply over = transcribe(server.port(), {file_part(wav(600 * 8000 + 1, 8000))});
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, error_body("audio is longer than the limit of 10 minutes", "invalid_request_error"));
  const Reply exactly = transcribe(server.port(), {file_part(wav(600 * 8000, 8000))});
  EXPECT_EQ(exactly.status, 200u) << exactly.body;
}

// Sends only a request head announcing `length` bytes and reads the answer.
Reply announce(std::uint16_t port, const std::string& target, std::size_t length, bool expect_continue) {
  // No body byte is ever sent, so the call returns only if the server can answer from the head
  // alone. A request that fits its limit must therefore ask for the interim answer, or both sides
  // would wait for each other.
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // Written by hand so that Content-Length can announce a size that nothing backs up.
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                     "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: " + std::to_string(length) +
                     "\r\n";
  if (expect_continue) head += "Expect: 100-continue\r\n";
  head += "\r\n";
  boost::asio::write(stream, boost::asio::buffer(head));
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // A 100 response has no body, so the parser takes it for a complete message and the read ends
  // there.
  bhttp::read(stream, buffer, parser);
  // The headers are left empty, as the callers look only at status and body.
  return Reply{parser.get().result_int(), parser.get().body(), {}};
}

TEST_F(TranscriptionRouteTest, BodyLimitsPerRoute) {
  RunningServer server = started();
  struct Case {
    const char* target;
    std::size_t length;
    bool expect_continue;
    unsigned status;
    std::string message;
  };
  const std::size_t mib = 1024 * 1024;
  // The limits are inclusive: 64 MiB plus one byte is refused with or without the Expect header,
  // while exactly 64 MiB gets the 100. The length of 1ull << 40 does not fit in 32 bits, so a
  // narrowed length would turn into 0 and pass.
  const Case cases[] = {
      {"/v1/audio/transcriptions", 64 * mib + 1, false, 413, "request body is larger than the limit of 64 MiB"},
      {"/v1/audio/transcriptions", 64 * mib + 1, true, 413, "request body is larger than the limit of 64 MiB"},
      {"/v1/audio/transcriptions", 1ull << 40, false, 413, "request body is larger than the limit of 64 MiB"},
      {"/v1/calibrate/live", 2 * mib + 1, false, 413, "request body is larger than the limit of 2 MiB"},
      // No route takes it: 404 before any body byte, whatever its length.
      {"/v1/nowhere", 3 * mib, false, 404, ""},
      // Within the limit the server asks for the body; its interim answer is not the final one.
      {"/v1/audio/transcriptions", 64 * mib, true, 100, ""},
  };
  for (const auto& c : cases) {
    const Reply reply = announce(server.port(), c.target, c.length, c.expect_continue);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.length;
    // The message column counts only for the 413 rows; the others leave it empty and check the
    // status alone.
    if (c.status == 413) {
      EXPECT_EQ(reply.body, error_body(c.message, "invalid_request_error")) << c.target;
    }
  }
}

TEST_F(TranscriptionRouteTest, ChunkedBodiesAreHeldToTheLimitToo) {
  RunningServer server = started();
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, "/v1/calibrate/live", 11};
  request.set(bhttp::field::host, "127.0.0.1");
  // A chunked request announces no length, so the limit can take effect only while the body is
  // read. prepare_payload is left out, because it would set a Content-Length instead.
  request.chunked(true);
  request.body() = std::string(3 * 1024 * 1024, 'x');
  boost::beast::error_code ec;
  bhttp::write(stream, request, ec);  // the server may stop reading before the end
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Reads even if the write failed, since the refusal may have been sent before all 3 MiB were
  // taken. The read sets ec anew, so the check below concerns only the reply.
  bhttp::read(stream, buffer, parser, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(parser.get().result_int(), 413u);
  EXPECT_EQ(parser.get().body(), error_body("request body is larger than the limit of 2 MiB", "invalid_request_error"));
}

TEST_F(TranscriptionRouteTest, ContinueThenTheBody) {
  RunningServer server = started();
  const std::string body = form({file_part(wav(16000))});
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  const std::string head = std::string("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                           "Content-Type: multipart/form-data; boundary=" + kBoundary +
                           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Only the head goes out here; the body follows once the 100 has arrived.
  boost::asio::write(stream, boost::asio::buffer(head));
  // Shared by both reads, because the first may already pull in bytes that belong to the next
  // response.
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> interim;
  bhttp::read_header(stream, buffer, interim);
  EXPECT_EQ(interim.get().result_int(), 100u);
  boost::asio::write(stream, boost::asio::buffer(body));
  // A parser handles a single message, so the final reply needs its own.
  bhttp::response_parser<bhttp::string_body> final_reply;
  bhttp::read(stream, buffer, final_reply);
  EXPECT_EQ(final_reply.get().result_int(), 200u);
  EXPECT_EQ(final_reply.get().body(), R"({"text":"hello"})");
}

}  // namespace
