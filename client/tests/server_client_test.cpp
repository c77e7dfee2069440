// The server client: settings, the realtime request and message, header numbers, text
// extraction, and the upload against a scripted server on loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_http_server.h"
#include "parly_testing/loopback_port.h"
#include "server_client/server_client.h"

namespace {

using namespace parly::server_client;
using Json = nlohmann::ordered_json;

// Tests the client side of the transcription server, from settings to finished requests. This
// helper puts lines under a [server] heading and parses them; from_config turns the table into a
// backend, and the tests then ask that backend for a websocket request, a session message or an
// upload. Uploads go to a fake HTTP server on loopback, which is given its replies beforehand and
// keeps the requests it received, so a test can check both what came back and what was sent. The
// parsing helpers for headers and reply texts are tested on their own.
toml::table config_of(const std::string& server_toml) {
  return toml::parse("[server]\n" + server_toml);
}

TEST(BackendSettings, DefaultsTypesModeAndApiKind) {
  // An empty table stands for a configuration without a server section: each setting read below
  // then has a default, and a missing API key is an empty string, not an error.
  auto defaults = OpenAiRealtimeBackend::from_config(toml::table{});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->llm_api(), "openai-realtime");
  EXPECT_EQ(defaults->base_url(), "http://127.0.0.1:4077/v1");
  EXPECT_EQ(defaults->api_key(), "");
  EXPECT_EQ(defaults->model(), "model");
  EXPECT_EQ(defaults->mode(), "live");

  struct Case {
    std::string toml;
    std::string error;  // empty: builds, with `mode`
    std::string mode;
  };
  // The mode is trimmed and its case ignored, while llmApi has to match exactly, so
  // "OpenAI-Realtime" is refused. The entry with both faults shows the order of the checks: the
  // mode error is reported first.
  for (const auto& tc : std::vector<Case>{
           {"mode = \" LIVE \"", "", "live"},
           {"mode = \"Batch\"", "", "batch"},
           {"mode = \"stream\"", "server.mode must be 'live' or 'batch', got: stream", ""},
           {"mode = 3", "config key server.mode must be a string", ""},
           {"baseUrl = 4", "config key server.baseUrl must be a string", ""},
           {"llmApi = \"OpenAI-Realtime\"\nmode = \"stream\"", "server.mode must be 'live' or 'batch', got: stream",
            ""},
           {"llmApi = \"OpenAI-Realtime\"",
            "unsupported server.llmApi=OpenAI-Realtime; parly v1 only supports openai-realtime", ""},
       }) {
    auto backend = OpenAiRealtimeBackend::from_config(config_of(tc.toml));
    if (tc.error.empty()) {
      ASSERT_TRUE(backend.has_value()) << tc.toml;
      EXPECT_EQ(backend->mode(), tc.mode) << tc.toml;
    } else {
      ASSERT_FALSE(backend.has_value()) << tc.toml;
      EXPECT_EQ(backend.error().chain(), tc.error) << tc.toml;
    }
  }
  // The trimming covers Unicode white space, here a no-break space, as well as the line feed.
  EXPECT_EQ(normalize_realtime_mode("\u00a0live\n").value(), "live");
}

TEST(RealtimeRequest, UrlAndHeaders) {
  struct Case {
    std::string toml;
    std::string url;
    std::optional<std::string> authorization;
    std::string error;
  };
  for (const auto& tc : std::vector<Case>{
           {"baseUrl = \"http://127.0.0.1:4077/v1/\"", "ws://127.0.0.1:4077/v1/realtime?model=model", std::nullopt, ""},
           {"baseUrl = \"https://127.0.0.1:4077/v1//\"", "wss://127.0.0.1:4077/v1/realtime?model=model", std::nullopt,
            ""},
           {"baseUrl = \"ws://h:1/v1\"\napiKey = \"  k1 \"", "ws://h:1/v1/realtime?model=model", "Bearer k1", ""},
           {"baseUrl = \"HTTP://127.0.0.1:4077/v1\"", "", std::nullopt, "failed creating websocket request"},
           {"baseUrl = \"///\"", "", std::nullopt, "failed creating websocket request"},
       }) {
    // Reading the settings succeeds even for the two bad addresses; the error appears only when
    // the request is built.
    auto backend = OpenAiRealtimeBackend::from_config(config_of(tc.toml)).value();
    auto request = backend.realtime_ws_request();
    if (!tc.error.empty()) {
      ASSERT_FALSE(request.has_value()) << tc.toml;
      EXPECT_EQ(request.error().message(), tc.error) << tc.toml;
      // A failed request has no value, so the checks below must be skipped for it.
      continue;
    }
    ASSERT_TRUE(request.has_value()) << tc.toml << ": " << request.error().chain();
    EXPECT_EQ(request->url, tc.url);
    EXPECT_EQ(parly::common::find_header(request->headers, "OpenAI-Beta"), "realtime=v1");
    const auto auth = parly::common::find_header(request->headers, "Authorization");
    EXPECT_EQ(auth ? std::optional<std::string>(*auth) : std::nullopt, tc.authorization) << tc.toml;
  }
}

// Keys no header can carry are refused when the settings are read, before any request is built.
TEST(BackendSettings, KeysTheSharedRuleRefuses) {
  // The doubled backslashes reach the TOML parser as escapes, which it turns into the real control
  // character, tab, line break or accented letter. A key of blanks is refused too, although
  // leaving the key out is fine.
  for (const std::string key : {"  ", "k\\u0001", "k\\tx", "a\\r\\nX-Injected: 1", "caf\\u00e9"}) {
    const auto backend = OpenAiRealtimeBackend::from_config(config_of("apiKey = \"" + key + "\""));
    ASSERT_FALSE(backend.has_value()) << key;
    // Only the start of the message is compared, as the rest depends on what is wrong with the
    // key.
    EXPECT_TRUE(backend.error().chain().starts_with("invalid server.apiKey: the API key ")) << backend.error().chain();
  }
}

TEST(RealtimeRequest, SessionUpdatePayload) {
  auto backend = OpenAiRealtimeBackend::from_config(config_of("model = \"m1\"")).value();
  // The comparison is on the serialized text, so the order of the keys counts as well as their
  // values.
  EXPECT_EQ(backend.realtime_session_update_payload("live").dump(),
            R"({"type":"session.update","model":"m1","session":{"model":"m1","mode":"live"}})");
  // The mode goes into the message as given, with its spaces; blanks are looked at only to decide
  // whether to leave the field out, as the loop below shows.
  EXPECT_EQ(backend.realtime_session_update_payload(" batch ").dump(),
            R"({"type":"session.update","model":"m1","session":{"model":"m1","mode":" batch "}})");
  for (auto none : {std::optional<std::string_view>(), std::optional<std::string_view>("  ")}) {
    EXPECT_EQ(backend.realtime_session_update_payload(none).dump(),
              R"({"type":"session.update","model":"m1","session":{"model":"m1"}})");
  }
}

TEST(HeaderNumbers, AcceptOnlyPlainUnsignedDecimals) {
  const parly::common::HttpHeaders headers = {{"a", "+12"},
                                              {"b", "12.5"},
                                              {"c", "-1"},
                                              {"d", ""},
                                              {"e", " 1"},
                                              {"f", "18446744073709551616"},
                                              {"g", "340282366920938463463374607431768211455"},
                                              {"X-Upper", "7"}};
  // A leading plus sign is accepted, but a minus sign, a fraction, a leading space or an empty
  // value gives no number. The lookup ignores case, so "x-upper" finds "X-Upper".
  EXPECT_EQ(header_usize(headers, "a"), 12u);
  for (const char* absent : {"b", "c", "d", "e", "f", "missing"}) EXPECT_FALSE(header_usize(headers, absent)) << absent;
  // The value is 2 to the power of 64, one more than 64 bits can hold, so the smaller reader
  // refuses it and the 128-bit one takes it. The next value is the largest that fits 128 bits.
  EXPECT_TRUE(header_u128(headers, "f").has_value());
  EXPECT_EQ(u128_text(*header_u128(headers, "g")), "340282366920938463463374607431768211455");
  EXPECT_EQ(header_usize(headers, "x-upper"), 7u);
}

TEST(ExtractTranscriptionText, FirstStringWins) {
  // A field of the wrong type is passed over rather than reported: the number under "text" is
  // skipped and "transcript" is used.
  EXPECT_EQ(extract_transcription_text(Json::parse(R"({"text":5,"transcript":"x"})")).value(), "x");
  EXPECT_EQ(extract_transcription_text(Json::parse(R"({"result":{"text":"hi"}})")).value(), "hi");
  // "text" comes before "transcript", and the string is returned with its outer spaces.
  EXPECT_EQ(extract_transcription_text(Json::parse(R"({"text":" a ","transcript":"b"})")).value(), " a ");
  // A string directly under "result" doesn't count, and neither does a reply that is not an
  // object.
  for (const char* bad : {R"({"result":"hi"})", R"(["text"])", R"("text")", R"({})"}) {
    EXPECT_EQ(extract_transcription_text(Json::parse(bad)).error().chain(),
              "transcription response did not include text/transcript field")
        << bad;
  }
}

std::vector<std::uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(Upload, SendsTheFormFieldsInOrderWithHeaders) {
  parly_test::FakeHttpServer server;
  // Replies are used up in the order they were scripted, one per request. This one relies on the
  // fake server's default, whose body is checked below.
  server.script({});
  server.script(
      {.status = 200,
       .body = R"({"text":"x"})",
       .headers = {{"x-parly-profile-total-ms", "+12"}, {"x-parly-audio-bytes", "44"}, {"x-parly-audio-ms", "1.5"}}});
  auto plain = OpenAiRealtimeBackend::from_config(config_of("baseUrl = \"" + server.base_url() + "//\"")).value();
  // The file name, the type and the language are left open here: the name falls back to
  // "recording.wav", and a language of blanks adds no form field. The last argument asks for the
  // profile.
  auto first = plain.transcribe_audio_bytes_json_with_profile(bytes("RIFF"), std::nullopt, std::nullopt, "  ", false);
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  EXPECT_EQ(first->json, Json::parse(R"({"text":"hello"})"));
  EXPECT_FALSE(first->profile.has_value());

  auto keyed = OpenAiRealtimeBackend::from_config(
                   config_of("baseUrl = \"" + server.base_url() + "\"\napiKey = \"k-1\"\nmodel = \"m\""))
                   .value();
  auto second = keyed.transcribe_audio_bytes_json_with_profile(bytes("abc"), "x.WAV", "audio/wav", " de ", true);
  ASSERT_TRUE(second.has_value()) << second.error().chain();
  ASSERT_TRUE(second->profile.has_value());
  EXPECT_EQ(u128_text(*second->profile->server_total_ms), "12");
  EXPECT_EQ(second->profile->server_audio_bytes, 44u);
  // "1.5" is not a whole number, so this figure stays absent without spoiling the upload or the
  // other figures. The decode time is absent because its header was not sent.
  EXPECT_FALSE(second->profile->server_audio_ms.has_value());
  EXPECT_FALSE(second->profile->server_decode_ms.has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/audio/transcriptions");
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  // The profile header goes out only when the caller asked for it, just as Authorization depends
  // on a configured key.
  EXPECT_FALSE(requests[0].header("x-parly-profile").has_value());
  ASSERT_EQ(requests[0].fields.size(), 2u);
  EXPECT_EQ(requests[0].fields[0].name, "model");
  EXPECT_EQ(requests[0].fields[0].data, "model");
  EXPECT_EQ(requests[0].fields[1].name, "file");
  EXPECT_EQ(requests[0].fields[1].file_name, "recording.wav");
  EXPECT_EQ(requests[0].fields[1].data, "RIFF");

  EXPECT_EQ(requests[1].header("Authorization"), "Bearer k-1");
  EXPECT_EQ(requests[1].header("x-parly-profile"), "1");
  // The language makes the third field and is sent trimmed, " de " as "de".
  ASSERT_EQ(requests[1].fields.size(), 3u);
  EXPECT_EQ(requests[1].fields[1].file_name, "x.WAV");
  EXPECT_EQ(requests[1].fields[1].content_type, "audio/wav");
  EXPECT_EQ(requests[1].fields[2].name, "language");
  EXPECT_EQ(requests[1].fields[2].data, "de");
}

TEST(Upload, ReportsEachFailureWithItsText) {
  parly_test::FakeHttpServer server;
  server.script({.status = 401, .body = R"({"error":"no key"})", .headers = {}});
  server.script({.status = 200, .body = "not json", .headers = {}});
  server.script({.status = 200, .body = "[1,2]", .headers = {}});
  auto backend = OpenAiRealtimeBackend::from_config(config_of("baseUrl = \"" + server.base_url() + "\"")).value();
  // The calls below have to keep the order of the scripted replies, since each one that reaches
  // the server uses up the next.
  auto upload = [&](std::optional<std::string> type = std::nullopt) {
    return backend.transcribe_audio_bytes_json_with_profile(bytes("a"), std::nullopt, type, std::nullopt, false);
  };
  // The message carries the status with its standard phrase and the reply body, so the server's
  // own explanation reaches the user.
  EXPECT_EQ(upload().error().chain(), R"(transcription request failed: 401 Unauthorized {"error":"no key"})");
  EXPECT_EQ(upload().error().message(), "failed decoding transcription response JSON");
  EXPECT_EQ(upload()->json, Json::parse("[1,2]"));  // any JSON value
  // The type has no slash between its two parts, so it is refused while the form is being put
  // together.
  EXPECT_EQ(upload("audio wav").error().message(), "failed setting audio mime type");
  EXPECT_EQ(server.requests().size(), 3u);  // the bad type never reached the server
}

// A recording for the local server never goes through a proxy, whatever the environment says.
TEST(Upload, LoopbackIgnoresAConfiguredProxy) {
  parly_test::FakeHttpServer server;
  auto backend = OpenAiRealtimeBackend::from_config(config_of("baseUrl = \"" + server.base_url() + "\"")).value();
  // The proxy address is not that of the fake server, so an upload sent through it could not bring
  // back the expected reply.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  setenv("all_proxy", "http://127.0.0.1:9", 1);
  auto reply = backend.transcribe_wav_bytes(bytes("RIFF"));
  // The second upload names the host instead of giving its number, as the rule has to cover both
  // spellings.
  auto localhost = OpenAiRealtimeBackend::from_config(
                       config_of("baseUrl = \"http://localhost:" + std::to_string(server.port()) + "/v1\""))
                       .value()
                       .transcribe_wav_bytes(bytes("RIFF"));
  // The variables are cleared before the first ASSERT, which would otherwise leave the test early
  // and pass the proxy on to later tests in this process.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("all_proxy");
  ASSERT_TRUE(reply.has_value()) << reply.error().chain();
  EXPECT_EQ(*reply, "hello");
  ASSERT_TRUE(localhost.has_value()) << localhost.error().chain();
  ASSERT_EQ(server.requests().size(), 2u);
  // This shorter call takes no type from the caller and fills in audio/wav itself; the file is the
  // second field, after the model.
  EXPECT_EQ(server.requests()[0].fields[1].content_type, "audio/wav");
}

TEST(Upload, NoServerIsASendFailure) {
  // The port is reserved without a server being started on it, so the connection has no one to
  // answer it.
  const std::uint16_t port = parly_testing::reserved_loopback_port();
  auto backend =
      OpenAiRealtimeBackend::from_config(config_of("baseUrl = \"http://127.0.0.1:" + std::to_string(port) + "/v1\""))
          .value();
  auto reply = backend.transcribe_wav_bytes(bytes("RIFF"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "failed sending transcription request");
  // The outer message is fixed, while the reason from below is kept as a cause; its wording is not
  // compared, just its presence.
  EXPECT_FALSE(reply.error().causes().empty());
}

}  // namespace
