// File transcription against a scripted loopback server (checks, form, write-back, output,
// profile line, failures) and against the real parly-serve on a generated tiny model, in-process
// and through the real parly-cli program.
#include "parly_testing/loopback_port.h"
#include "parly_testing/scratch.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_http_server.h"
#include "common/utf8.h"
#include "main/transcribe_file.h"
#include "program_support.h"
#include "parly_testing/pulse_server.h"
#include "test_model.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using parly_testing::TempDir;
using namespace parly::transcribe;
using Json = nlohmann::ordered_json;

// The temporary stream closes at the end of the statement, so the text has been written out before
// the next line reads the file or starts a program on it. Missing parent folders are not created.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a caller that must tell the two apart
// has to check for itself.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

toml::table config_for(const std::string& base_url) {
  toml::table server;
  server.insert("baseUrl", base_url);
  toml::table root;
  root.insert("server", server);
  return root;
}

// Keeps what was printed next to the result, so a test can also demand that a failed run printed
// nothing.
struct Run {
  std::expected<void, parly::common::Error> result;
  std::string out;
  std::string err;
};

// Runs the verb in-process with string streams in place of the terminal. Without a `post` the text
// is printed as the server sent it, apart from trimming and escaping.
Run run(const TranscribeFileOptions& options, const toml::table& config, TextPostProcessor post = nullptr) {
  std::ostringstream out, err;
  Run r{.result = transcribe_file(options, config, post, out, err), .out = {}, .err = {}};
  r.out = out.str();
  r.err = err.str();
  return r;
}

// The audio is the eight bytes "RIFFdata", enough for a scripted server that never decodes it. The
// capital extension makes the tests that use it show that the format check ignores case.
class TranscribeFile : public ::testing::Test {
 protected:
  TempDir tmp;
  parly_test::FakeHttpServer server;
  // Needs tmp, so it must stay declared after it.
  fs::path wav = tmp.path() / "Speech.WAV";
  void SetUp() override { write(wav, "RIFFdata"); }
};

TEST_F(TranscribeFile, RefusesBadPathsBeforeSendingAnything) {
  // A folder with a supported extension, so that it can be refused only for being a folder.
  fs::create_directories(tmp.path() / "x.wav");
  write(tmp.path() / "notes.txt", "x");
  write(tmp.path() / "noext", "x");
  const std::string missing = (tmp.path() / "missing.wav").string();
  const std::string folder = (tmp.path() / "x.wav").string();
  const std::string txt = (tmp.path() / "notes.txt").string();
  const std::string noext = (tmp.path() / "noext").string();
  const std::string formats = ". Supported formats: flac, mp3, mp4, mpeg, mpga, m4a, ogg, wav, webm";
  for (const auto& [path, error] : std::vector<std::pair<std::string, std::string>>{
           {missing, "file not found: " + missing},
           {folder, "not a file: " + folder},
           {txt, "unsupported audio file: " + txt + formats},
           {noext, "unsupported audio file: " + noext + formats},
       }) {
    bool loaded = false;
    std::ostringstream out, err;
    // Passes a function that loads the configuration instead of a ready table, which lets the test
    // see whether the verb ever asked for it.
    auto r = transcribe_file(
        {.path = path},
        [&]() -> std::expected<TranscribeFileSetup, parly::common::Error> {
          loaded = true;
          return TranscribeFileSetup{config_for(server.base_url()), nullptr};
        },
        out, err);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().chain(), error);
    EXPECT_FALSE(loaded) << "the configuration is loaded only after the checks";
  }
  // The server's address was at hand in the loader, yet no refused path led to a request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TranscribeFile, UploadsAndPrintsTheProcessedText) {
  // The blanks show the order of the steps: the text is trimmed first and then processed, giving
  // "hello world!". The other way round, blanks would be left before the exclamation mark.
  server.script({.status = 200, .body = R"({"a":1,"text":"  hello world  ","z":2})", .headers = {}});
  auto r = run({.path = wav.string(), .language = " de "}, config_for(server.base_url()),
               [](std::string t) { return t + "!"; });
  ASSERT_TRUE(r.result.has_value()) << r.result.error().chain();
  EXPECT_EQ(r.out, "hello world!\n");
  EXPECT_EQ(r.err, "");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The file is the second field and the language the third; the language is sent trimmed, as
  // "de".
  ASSERT_EQ(requests[0].fields.size(), 3u);
  EXPECT_EQ(requests[0].fields[1].file_name, "Speech.WAV");
  EXPECT_EQ(requests[0].fields[1].content_type, "audio/wav");
  EXPECT_EQ(requests[0].fields[1].data, "RIFFdata");
  EXPECT_EQ(requests[0].fields[2].data, "de");

  server.script({.status = 200, .body = R"({"a":1,"text":"  hi  ","z":2})", .headers = {}});
  auto json = run({.path = wav.string(), .json = true, .language = "   "}, config_for(server.base_url()));
  // The other keys of the reply are kept and "text" is replaced in its place. The whole is printed
  // with an indent of two and a final newline.
  EXPECT_EQ(json.out, "{\n  \"a\": 1,\n  \"text\": \"hi\",\n  \"z\": 2\n}\n");
  EXPECT_EQ(server.requests()[1].fields.size(), 2u);  // a blank language sends no field
}

// Reading and writing back follow different rules. In the last case "text" is 5, not a string, so
// the text is taken from "transcript"; it is written to "text" all the same, because that key
// exists, and "transcript" keeps its blanks.
TEST_F(TranscribeFile, WritesTheTextBackWhereItBelongs) {
  struct Case {
    std::string reply;
    std::string printed;  // under --json, compact
  };
  for (const auto& tc : std::vector<Case>{
           {R"({"text":" t "})", R"({"text":"t"})"},
           {R"({"transcript":" t ","x":0})", R"({"transcript":"t","x":0})"},
           {R"({"result":{"text":" t ","k":1}})", R"({"result":{"text":"t","k":1}})"},
           {R"({"text":5,"transcript":" t "})", R"({"text":"t","transcript":" t "})"},
       }) {
    server.script({.status = 200, .body = tc.reply, .headers = {}});
    auto r = run({.path = wav.string(), .json = true}, config_for(server.base_url()));
    ASSERT_TRUE(r.result.has_value()) << tc.reply;
    // Parsed and dumped again to drop the indentation. The ordered JSON type keeps the keys in
    // their order, so a key that moved would show up as a difference.
    EXPECT_EQ(Json::parse(r.out).dump(), tc.printed) << tc.reply;
  }
  // A reply that is not an object has no place for the text and stays as it is.
  Json not_object = Json::parse("[1]");
  replace_transcription_text(not_object, "t");
  EXPECT_EQ(not_object.dump(), "[1]");
  // Neither the top level nor "result" has a text key here, so "text" is appended at the top
  // level.
  Json no_text = Json::parse(R"({"result":{"k":1},"b":2})");
  replace_transcription_text(no_text, "t");
  EXPECT_EQ(no_text.dump(), R"({"result":{"k":1},"b":2,"text":"t"})");

  // "result" is a plain string and not an object holding text, so the reply counts as having none.
  server.script({.status = 200, .body = R"({"result":"x"})", .headers = {}});
  EXPECT_EQ(run({.path = wav.string()}, config_for(server.base_url())).result.error().chain(),
            "transcription response did not include text/transcript field");
}

TEST_F(TranscribeFile, OutputFileAndProfileLine) {
  server.script({.status = 200, .body = R"({"text":"saved"})", .headers = {}});
  // Neither a nor b exists yet; the verb has to create the parent folders.
  const fs::path target = tmp.path() / "a" / "b" / "out.txt";
  auto r = run({.path = wav.string(), .output = target.string(), .profile = true}, config_for(server.base_url()));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().chain();
  // The file gets the bare text, without the newline that printing adds.
  EXPECT_EQ(read(target), "saved");
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.err.starts_with("parly profile file totalMs=")) << r.err;
  // The last figure is a real timing, so it is cut from the line itself, newline included, and put
  // back into the expected ending. The other timings stand before inputBytes and are not compared.
  EXPECT_TRUE(r.err.ends_with(
      " inputBytes=8 extension=wav serverTotalMs=n/a serverMultipartMs=n/a serverDecodeMs=n/a serverTranscribeMs=n/a "
      "serverAudioMs=n/a serverAudioBytes=n/a serverAudioSamples=n/a clientHttpMs=" +
      r.err.substr(r.err.rfind('=') + 1)))
      << r.err;
  // Asking for the profile also sends this header to the server. The scripted reply carries no
  // figures, hence the n/a values above.
  EXPECT_EQ(server.requests()[0].header("x-parly-profile"), "1");

  parly::server_client::TranscriptionRequestProfile p;
  p.server_total_ms = 9;
  p.server_audio_samples = 16000;
  p.client_http_ms = 11;
  std::ostringstream line;
  // Seven different numbers, so that two swapped timings would show. The server figures left unset
  // above must print as n/a and not as 0.
  print_profile(line, {1, 2, 3, 4, 5, 6, 7}, 100, "unknown", p);
  EXPECT_EQ(line.str(),
            "parly profile file totalMs=1 validateMs=2 readMs=3 configMs=4 requestMs=5 postprocessMs=6 outputMs=7 "
            "inputBytes=100 extension=unknown serverTotalMs=9 serverMultipartMs=n/a serverDecodeMs=n/a "
            "serverTranscribeMs=n/a serverAudioMs=n/a serverAudioBytes=n/a serverAudioSamples=16000 clientHttpMs=11\n");
}

TEST_F(TranscribeFile, ServerFailures) {
  // The error carries the status with its reason phrase, then the server's body as sent.
  server.script({.status = 400, .body = R"({"error":"bad audio"})", .headers = {}});
  EXPECT_EQ(run({.path = wav.string()}, config_for(server.base_url())).result.error().chain(),
            R"(transcription request failed: 400 Bad Request {"error":"bad audio"})");

  // Nothing listens on the reserved port, so the connection is refused.
  const std::uint16_t port = parly_testing::reserved_loopback_port();
  // The trailing slash is deliberate: the message must repeat the base URL exactly as configured.
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1/";
  auto r = run({.path = wav.string()}, config_for(base));
  EXPECT_EQ(r.result.error().chain(),
            "parly-serve is not running or not reachable at " + base + ". Start Parly from the menubar, then retry");
  EXPECT_EQ(r.out, "");
}

// A peer on loopback that takes one connection and misbehaves as its script says; the script
// gets the connection and the request (headers and body, read to the end) and may hold the
// connection until the test lets go.
class MisbehavingServer {
 public:
  using Script = std::function<void(int fd, const std::string& request, const std::atomic<bool>& released)>;

  // With `read_request` false the script starts while the upload is still unread and gets an empty
  // request.
  explicit MisbehavingServer(Script script, bool read_request = true) {
    const auto listener = parly_cli_test::listen_on_loopback(4);
    EXPECT_GE(listener.fd, 0);
    listener_ = listener.fd;
    port_ = listener.port;
    // The thread uses listener_ and released_, so both must be set up before it starts; thread_ is
    // declared last for the same reason.
    thread_ = std::thread([this, script = std::move(script), read_request] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Reached when the destructor shuts the listener down before a client has connected.
      if (fd < 0) return;
      const std::string request = read_request ? read_whole_request(fd) : std::string();
      script(fd, request, released_);
      ::close(fd);
    });
  }
  ~MisbehavingServer() {
    // Set first, so that a script holding its connection returns. The shutdown then wakes an
    // accept still waiting, and the listener is closed only after the join.
    released_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // Sends everything; false once the client has gone.
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // A client that refuses a large reply hangs up in the middle of it. MSG_NOSIGNAL turns the
      // resulting SIGPIPE, which would end the test process, into a failed send.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      // One send may take only part of the bytes, so the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  // Reads until the headers and the announced body are in. With the blank line found at 100 and a
  // Content-Length of 50, it stops once 100 + 4 + 50 = 154 bytes have arrived.
  static std::string read_whole_request(int fd) {
    std::string request;
    char buffer[65536];
    // The largest possible value stands for "length not known yet" and keeps the loop reading
    // until the headers are complete.
    std::size_t wanted = std::string::npos;
    while (request.size() < wanted) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // The peer closed or the read failed; what has arrived so far is returned.
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      const auto end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && end != std::string::npos) {
        const auto at = request.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". The conversion stops at the carriage return
        // after the digits, and a request without this header counts as having no body.
        const std::size_t body = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
        wanted = end + 4 + body;
      }
    }
    return request;
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Written by the test's thread and polled by the script on the other one, hence atomic.
  std::atomic<bool> released_{false};
  std::thread thread_;
};

// What a misbehaving server does is named by its cause, decided by the failure's kind: a server
// that never reads nor answers is a time-out, not "not running"; one that hangs up, one that does
// not speak HTTP, a 1 MiB header, a million-deep reply and a reply over 64 MiB are each told
// apart, the process survives them all, and nothing of such a reply is printed.
TEST_F(TranscribeFile, AMisbehavingServerIsNamedByItsCause) {
  // Builds a script that sends fixed bytes and hangs up. The script owns its copy of the bytes,
  // because it runs long after this call has returned.
  const auto reply_with = [](std::string bytes) {
    return [bytes = std::move(bytes)](int fd, const std::string&, const std::atomic<bool>&) {
      MisbehavingServer::send_all(fd, bytes);
    };
  };
  const auto ok_header = [](std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  // Two million bytes, far below the 64 MiB limit, so it is the nesting and not the size that gets
  // this reply refused.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  struct Case {
    const char* name;
    MisbehavingServer::Script script;
    // False only for the server that never reads; the others take in the whole request first, so
    // that their failure falls into the reply.
    bool read_request;
    parly::common::ErrorKind kind;
    std::string message;  // the outer message after "the server at <url> "
  };
  const std::vector<Case> cases = {
      {"never reads, never answers",
       [](int, const std::string&, const std::atomic<bool>& released) {
         while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(20));
       },
       false, parly::common::ErrorKind::timed_out, "did not answer within 1500 ms"},
      {"hangs up after the request", [](int, const std::string&, const std::atomic<bool>&) {}, true,
       parly::common::ErrorKind::closed, "closed the connection before its reply"},
      {"not HTTP", reply_with("SSH-2.0-OpenSSH_9.2\r\n"), true, parly::common::ErrorKind::protocol,
       "did not answer in HTTP"},
      {"a 1 MiB header", reply_with("HTTP/1.1 200 OK\r\nX-Big: " + std::string(1u << 20, 'h') + "\r\n\r\n"), true,
       parly::common::ErrorKind::too_large, ""},
      {"a reply nested a million deep", reply_with(ok_header(deep.size()) + deep), true,
       parly::common::ErrorKind::too_large, ""},
      {"a reply over 64 MiB",
       [&](int fd, const std::string&, const std::atomic<bool>&) {
         // 1024 bytes over the limit. The loop below sends whole chunks of 1 MiB while `sent` is
         // less than this, so up to 65 of them.
         const std::size_t length = (64u << 20) + 1024;
         if (!MisbehavingServer::send_all(fd, ok_header(length) + "{\"text\":\"")) return;
         const std::string chunk(1u << 20, 'a');
         for (std::size_t sent = 0; sent < length; sent += chunk.size()) {
           // The client may hang up as soon as it has seen enough; the script then simply ends.
           if (!MisbehavingServer::send_all(fd, chunk)) return;
         }
       },
       true, parly::common::ErrorKind::too_large, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case. Its destructor, at the end of the round, releases the script
    // that is still holding its connection.
    MisbehavingServer peer(c.script, c.read_request);
    // Short enough to keep the silent server's case quick; that case's message names this same
    // bound.
    auto r = run({.path = wav.string(), .json = true, .timeout = std::chrono::milliseconds(1500)},
                 config_for(peer.base_url()));
    ASSERT_FALSE(r.result.has_value());
    const auto& error = r.result.error();
    EXPECT_EQ(error.kind(), c.kind) << error.chain();
    const std::string named = "the server at " + peer.base_url() + " ";
    // There are two wordings: most kinds say what the server did, while too_large speaks of the
    // server's reply. The too_large cases leave their message empty because the second form covers
    // them.
    EXPECT_TRUE(error.chain().starts_with(named + (c.message.empty() ? std::string() : c.message)) ||
                (c.kind == parly::common::ErrorKind::too_large &&
                 error.chain().starts_with("the reply of the server at " + peer.base_url() + " is too large")))
        << error.chain();
    // Being told that the server is not running would send the user off to start one that is
    // already there.
    EXPECT_EQ(error.chain().find("not running"), std::string::npos) << error.chain();
    EXPECT_EQ(error.chain().find("Out of memory"), std::string::npos) << error.chain();
    EXPECT_LT(error.chain().size(), 4096u) << "nothing of the reply is repeated whole";
    EXPECT_EQ(r.out, "");
  }
}

// Text meant for the terminal never carries its control characters as sent.
TEST_F(TranscribeFile, ControlCharactersArePrintedEscaped) {
  server.script(
      {.status = 200, .body = R"({"text":"hi \u001b[31mred\u001b]0;title\u0007 \u009b2J\tend"})", .headers = {}});
  auto r = run({.path = wav.string()}, config_for(server.base_url()));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().chain();
  EXPECT_EQ(r.out, "hi \\u001b[31mred\\u001b]0;title\\u0007 \\u009b2J\tend\n");
  // An error body is cut to a screenful and escaped as well.
  server.script({.status = 500, .body = "\x1b[2J" + std::string(10000, 'e'), .headers = {}});
  r = run({.path = wav.string()}, config_for(server.base_url()));
  ASSERT_FALSE(r.result.has_value());
  const std::string chain = r.result.error().chain();
  EXPECT_TRUE(chain.starts_with("transcription request failed: 500 Internal Server Error \\u001b[2Jeee")) << chain;
  // The count is that of the body before the cut and before escaping: 4 bytes for the escape
  // sequence and 10000 letters.
  EXPECT_TRUE(chain.ends_with("... (10004 bytes in all)")) << chain;
  EXPECT_LT(chain.size(), 4200u);
}

// Each kind of upload failure in the words the user reads; the 600 s bound reads as a time-out.
TEST(UploadFailure, NamedByKind) {
  using parly::common::Error;
  using parly::common::ErrorKind;
  const std::string url = "http://127.0.0.1:4077/v1";
  // Each pair holds the error as the upload reports it and the chain the user should read. The
  // last error is given no kind and must come through unchanged.
  const std::pair<Error, std::string> cases[] = {
      {Error("failed sending transcription request", {"Failed to connect"}, ErrorKind::unreachable),
       "parly-serve is not running or not reachable at " + url + ". Start Parly from the menubar, then retry"},
      {Error("failed sending transcription request", {"Operation timed out after 600000 milliseconds"},
             ErrorKind::timed_out),
       "the server at " + url +
           " did not answer within 600 s: failed sending transcription request: Operation timed out after 600000 "
           "milliseconds"},
      {Error("failed sending transcription request", {"Empty reply from server"}, ErrorKind::closed),
       "the server at " + url +
           " closed the connection before its reply: failed sending transcription request: Empty reply from server"},
      {Error("transcription request failed: 400 Bad Request {}"), "transcription request failed: 400 Bad Request {}"},
  };
  for (const auto& [error, want] : cases) {
    // The unreachable wording drops the causes below it, while the time-out and the closed
    // connection keep them after a colon. The bound is written in whole seconds here, where the
    // 1500 ms of the test above stayed in milliseconds.
    EXPECT_EQ(upload_failure(error, url, parly::server_client::kUploadTimeout).chain(), want);
  }
}

// The same file through the verb and straight through the upload route gives the same reply.
TEST(TranscribeFileRealServer, MatchesTheUploadRoute) {
  TempDir tmp;
  const fs::path model = tmp.path() / "tiny";
  ASSERT_TRUE(parly_tools::write_test_model(model, {}).has_value());
  const fs::path speech = tmp.path() / "speech.wav";
  // The speech is made on the spot, so espeak-ng must be installed on the machine that runs this
  // test.
  ASSERT_EQ(parly_test::run_command({"espeak-ng", "-w", speech.string(), "hello from parly"}).status, 0);

  const std::uint16_t port = parly_testing::reserved_loopback_port();
  const std::string port_text = std::to_string(port);
  std::vector<std::string> argv = {PARLY_SERVE_BIN, "--host",      "127.0.0.1",   "--port",
                                   port_text,       "--model-dir", model.string()};
  // posix_spawn wants a null-terminated array of char pointers. They point into argv's strings, so
  // argv must not change from here on.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (tmp.path() / "serve.log").string();
  // The server's output goes to a log, which is shown if it does not come up.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added: descriptor 1 must already be the log when 2 is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  const std::string base = "http://127.0.0.1:" + port_text + "/v1";
  bool up = false;
  // Up to 600 tries with 50 ms between them, so about 30 seconds of waiting plus the time curl
  // takes.
  for (int i = 0; i < 600 && !up; ++i) {
    // With -f an HTTP error also makes curl fail, so only a good answer from the health route
    // counts. The proxy is switched off because the server is on loopback.
    up = parly_test::run_command({"curl", "-sf", "--noproxy", "*", base + "/health"}).status == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << read(log);

  // The reference reply comes straight from the client library, without the verb's own handling of
  // the text.
  auto backend = parly::server_client::OpenAiRealtimeBackend::from_config(config_for(base)).value();
  const std::string audio = read(speech);
  auto direct = backend.transcribe_audio_bytes_json_with_profile({audio.begin(), audio.end()}, "speech.wav",
                                                                 "audio/wav", std::nullopt, false);
  ASSERT_TRUE(direct.has_value()) << direct.error().chain();
  // A copy is changed, because direct->json is needed untouched again for the run with the
  // dictation rule.
  Json expected = direct->json;
  const std::string text = parly::server_client::extract_transcription_text(expected).value();
  // The verb trims the text before writing it back, so the expected reply has to go through the
  // same step.
  replace_transcription_text(expected, std::string(parly::common::trim_whitespace(text)));

  auto r = run({.path = speech.string(), .json = true, .profile = true}, config_for(base));

  // The real program reads the configuration file, with a dictation rule that turns the model's
  // transcript into one word.
  toml::table config = config_for(base);
  toml::table rule;
  rule.insert("term", "Parly");
  // What the generated model makes of the speech is not known beforehand, so the alias is the
  // transcript just received, trimmed as the verb trims it.
  rule.insert("aliases", toml::array{std::string(parly::common::trim_whitespace(text))});
  toml::table dictation;
  dictation.insert("replacements", toml::array{rule});
  config.insert("dictation", dictation);
  const fs::path config_file = tmp.path() / "config.toml";
  {
    // The inner block closes the stream, so the whole configuration is on disk before the program
    // starts.
    std::ofstream file(config_file);
    file << config << "\n";
  }
  // PATH names a folder that is never created, so the program cannot find other programs by name.
  // HOME is the temporary folder, which keeps the user's own files out of the test.
  const std::map<std::string, std::string> env = {{"HOME", tmp.path().string()},
                                                  {"PARLY_CONFIG_FILE", config_file.string()},
                                                  {"PARLY_NO_FORWARD", "1"},
                                                  {"PATH", (tmp.path() / "empty-path").string()}};
  const auto spawned =
      client_test::run_program(PARLY_CLI_BIN, {"transcribe", "file", speech.string(), "--json"}, env, tmp.path());
  const auto profiled =
      client_test::run_program(PARLY_CLI_BIN, {"--profile", "transcribe", "file", speech.string()}, env, tmp.path());
  // The server is stopped and reaped before the results are checked, so a failed ASSERT below
  // cannot leave it running.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().chain();
  // The verb and the direct route transcribe the same bytes on the same server, so the printed
  // JSON must match to the last character.
  EXPECT_EQ(r.out, expected.dump(2) + "\n");
  // The server's own figures fill the profile line.
  EXPECT_EQ(r.err.find("serverTotalMs=n/a"), std::string::npos) << r.err;
  // The number of samples is known only after the audio has been decoded, so it shows that the
  // figures come from a real transcription.
  EXPECT_EQ(r.err.find("serverAudioSamples=n/a"), std::string::npos) << r.err;

  // Starts again from the untouched reply: only the text may differ, now the one word that the
  // rule puts in place of the transcript.
  Json with_rule = direct->json;
  replace_transcription_text(with_rule, "Parly");
  EXPECT_EQ(spawned.status, 0) << spawned.err;
  EXPECT_EQ(spawned.out, with_rule.dump(2) + "\n");
  EXPECT_EQ(spawned.err, "");
  EXPECT_EQ(profiled.status, 0) << profiled.err;
  // Without --json the text alone is printed, and the profile goes to the error stream, so output
  // passed on to another program stays clean.
  EXPECT_EQ(profiled.out, "Parly\n");
  EXPECT_TRUE(profiled.err.starts_with("parly profile file totalMs=")) << profiled.err;
  EXPECT_NE(profiled.err.find(" inputBytes=" + std::to_string(audio.size()) + " extension=wav serverTotalMs="),
            std::string::npos)
      << profiled.err;
  // Against the real server no figure may be missing, unlike in the scripted test, where each
  // server figure is n/a.
  EXPECT_EQ(profiled.err.find("n/a"), std::string::npos) << profiled.err;
  EXPECT_TRUE(profiled.err.ends_with("\n"));
  // One newline, and it stands at the end: the profile is a single line with nothing else on the
  // error stream.
  EXPECT_EQ(std::count(profiled.err.begin(), profiled.err.end(), '\n'), 1);
}

// The real program with no server at its configured base URL names that URL, and exits with the
// status of an unreachable server.
TEST(TranscribeFileProgram, NoServerNamesTheConfiguredBaseUrl) {
  TempDir tmp;
  const fs::path speech = tmp.path() / "speech.wav";
  // The content is never decoded; the file only has to exist and have a supported extension to get
  // as far as the upload.
  write(speech, "RIFFdata");
  // The port is reserved but has no listener, so the connection fails at once and the test need
  // not wait for a time-out.
  const std::string base = "http://127.0.0.1:" + std::to_string(parly_testing::reserved_loopback_port()) + "/v1";
  const fs::path config_file = tmp.path() / "config.toml";
  write(config_file, "[server]\nbaseUrl = \"" + base + "\"\n");
  const auto r = client_test::run_program(PARLY_CLI_BIN, {"transcribe", "file", speech.string(), "--json"},
                                          {{"HOME", tmp.path().string()},
                                           {"PARLY_CONFIG_FILE", config_file.string()},
                                           {"PARLY_NO_FORWARD", "1"},
                                           {"PATH", (tmp.path() / "empty-path").string()}},
                                          tmp.path());
  // The exit status names the kind (unreachable) for a program that runs this one.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  // The program adds "error: " and a newline to the message that the in-process test gets from the
  // same failure.
  EXPECT_EQ(r.err, "error: parly-serve is not running or not reachable at " + base +
                       ". Start Parly from the menubar, then retry\n");
}

}  // namespace

// A configuration with both a bad server setting and a bad dictation rule reports the server
// setting: the server client is built before the rules are compiled.
TEST(TranscribeFileProgram, AServerSettingErrorComesBeforeADictationRuleError) {
  TempDir tmp;
  const fs::path speech = tmp.path() / "speech.wav";
  write(speech, "RIFFdata");
  const fs::path config_file = tmp.path() / "config.toml";
  // Both settings are wrong on purpose: the mode is neither of the two accepted words, and the
  // replacements are a number instead of a list.
  write(config_file, "[server]\nmode = \"sideways\"\n[dictation]\nreplacements = 3\n");
  const auto r = client_test::run_program(PARLY_CLI_BIN, {"transcribe", "file", speech.string()},
                                          {{"HOME", tmp.path().string()},
                                           {"PARLY_CONFIG_FILE", config_file.string()},
                                           {"PARLY_NO_FORWARD", "1"},
                                           {"PATH", (tmp.path() / "empty-path").string()}},
                                          tmp.path());
  // A configuration error exits with 1, so a calling program can tell it from the 3 of an
  // unreachable server.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the first error is reported, so the whole output can be compared; a word about the
  // replacements would mean that the order had changed.
  EXPECT_EQ(r.err, "error: server.mode must be 'live' or 'batch', got: sideways\n");
}
