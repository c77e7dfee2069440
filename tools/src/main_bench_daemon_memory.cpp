// bench-daemon-memory: the daemon's peak resident memory while a long dictation's deltas pass
// through it to a reader of its ui.sock. It starts a private PulseAudio server (the daemon's
// microphone), a stand-in realtime server on loopback that answers the first commit with
// `--mib` MiB of transcription deltas of `--delta-kib` KiB each, and the real `parly-cli __daemon`;
// a reader takes every line of ui.sock as fast as it comes. When the reader has every delta's text
// the recording is stopped, and the daemon's peak resident memory (VmHWM) is read before it exits.
// It prints one table row. Each UI event once carried the whole transcript so far, which made the
// daemon's queue to its readers grow with the square of the dictation.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/protocol.h"
#include "parly_testing/child_env.h"
#include "parly_testing/pulse_server.h"
#include "parly_testing/scratch.h"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// One delta's text: words of five bytes, so the rules see ordinary text.
std::string delta_text(std::size_t bytes) {
  // Appending stops at the first size that reaches bytes, so up to four bytes too many are cut off
  // again: 1024 bytes take 205 words (1025 bytes) and lose the last blank.
  std::string delta;
  while (delta.size() < bytes) delta += "word ";
  // The exact length matters because main counts the received text against deltas times this size.
  delta.resize(bytes);
  return delta;
}

// The realtime server's part: session.updated for the session's settings; the first commit gets
// every delta, each commit a response.done, the final commit the final transcript. Any plain HTTP
// request (a fallback upload) gets a short transcript.
class DeltaServer {
 public:
  // Binds port 0, so the kernel picks a free port, and reads it back for the config file. The
  // accept thread starts last: by then the listener, the port and the sizes it works with are set,
  // and a client that connects early waits in the backlog.
  DeltaServer(std::size_t deltas, std::size_t delta_bytes) : deltas_(deltas), delta_bytes_(delta_bytes) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~DeltaServer() {
    // Set before the shutdown, so a loop that is between two accepts sees it and does not block
    // again.
    stopping_ = true;
    // Shutting the listener down wakes the blocked accept (closing it alone does not).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    beast::error_code ec;
    acceptor_.close(ec);
    // The accept thread is joined first because it alone appends to connections_; after that the
    // vector can be walked. The joins below have no time limit: a serving thread ends when its
    // peer closes, so main has to reap the daemon before this object goes.
    if (thread_.joinable()) thread_.join();
    for (auto& t : connections_) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t sent_bytes() const { return sent_bytes_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      // Each connection gets its own thread, so an upload is answered while a websocket session is
      // still busy. The lambda is mutable because the socket is moved on out of its capture.
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  // Reads one HTTP request and lets it decide the protocol: without an upgrade header it gets the
  // JSON reply and the connection ends; with one, the request already read is handed to the
  // websocket handshake.
  void serve(tcp::socket socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    if (!websocket::is_upgrade(request)) {
      http::response<http::string_body> response{http::status::ok, request.version()};
      response.set(http::field::content_type, "application/json");
      response.body() = R"({"ok":true,"text":"done"})";
      response.prepare_payload();
      http::write(socket, response, ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(request, ec);
    if (ec) return;
    ws.text(true);
    // A failed write leaves its error in the shared ec, which ends both the delta loop and the
    // read loop below.
    const auto send = [&](const Json& event) {
      const std::string text = event.dump();
      ws.write(net::buffer(text), ec);
    };
    std::uint64_t commits = 0;
    while (!ec) {
      beast::flat_buffer message;
      ws.read(message, ec);
      if (ec) break;
      // With exceptions off, malformed JSON gives a discarded value, which is not an object; its
      // type becomes empty and the message is ignored.
      const Json event = Json::parse(beast::buffers_to_string(message.data()), nullptr, false);
      const std::string type = event.is_object() ? event.value("type", std::string()) : std::string();
      if (type == "session.update") {
        send(Json{{"type", "session.updated"}});
      } else if (type == "input_audio_buffer.commit") {
        // Commits are numbered from 1 on this connection, final ones included, so a session whose
        // first commit is final gets no deltas at all.
        const std::uint64_t index = ++commits;
        const bool final = event.value("final", false);
        if (final) {
          send(Json{{"type", "transcription.done"}, {"transcript", "done"}, {"commit_index", index}, {"final", true}});
        } else if (index == 1) {
          const std::string delta = delta_text(delta_bytes_);
          // The whole batch is written before the next message is read. Commits that arrive
          // meanwhile wait in the socket and are answered afterwards, in order.
          for (std::size_t i = 0; i < deltas_ && !ec; ++i) {
            send(Json{{"type", "transcription.delta"}, {"delta", delta}, {"commit_index", index}});
            sent_bytes_ += delta.size();
          }
        }
        // Sent after the deltas or the final transcript, so the answer closes its commit with the
        // same index.
        send(Json{{"type", "response.done"},
                  {"response", {{"status", "completed"}, {"commit_index", index}, {"final", final}}}});
      }
    }
  }

  std::size_t deltas_;
  std::size_t delta_bytes_;
  // Has to stand before acceptor_, which is constructed from it.
  net::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  // Counts delta text without the JSON around it. Atomic because a connection thread adds to it
  // while main may read it.
  std::atomic<std::uint64_t> sent_bytes_{0};
  std::thread thread_;
  std::vector<std::thread> connections_;
};

// Reads ui.sock's lines as fast as they come and adds up the text of the transcript deltas.
class UiReader {
 public:
  // On a failed connect fd_ goes back to -1 and no thread starts; connected() is how the caller
  // learns of it.
  explicit UiReader(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Bounded by the size of sun_path: a longer path is cut, not written past the end.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket.c_str());
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { read_loop(); });
  }
  // The shutdown makes a blocked read return, the join waits for the loop, and the descriptor is
  // closed last so that its number cannot be reused while the thread still reads from it.
  ~UiReader() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  std::uint64_t delta_bytes() const { return delta_bytes_; }
  std::uint64_t line_bytes() const { return line_bytes_; }
  std::uint64_t largest_line() const { return largest_line_; }
  bool closed() const { return closed_; }

 private:
  void read_loop() {
    // Holds what has arrived after the last newline, since a line can span many reads.
    std::string pending;
    std::vector<char> chunk(1 << 16);
    for (;;) {
      const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
      // End of stream and a read error are treated alike. The flag is also set by the destructor's
      // own shutdown, so it tells about the daemon only while the reader is alive.
      if (n <= 0) {
        closed_ = true;
        return;
      }
      pending.append(chunk.data(), static_cast<std::size_t>(n));
      // Complete lines are stepped over with start and erased together after the scan. For "a\nbc"
      // the line is "a", start becomes 2, and "bc" stays for the next read.
      std::size_t start = 0;
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
        const std::string_view line(pending.data() + start, end - start);
        // The newline counts towards the bytes on the socket but not towards the largest line.
        line_bytes_ += line.size() + 1;
        // The separate load and store are enough because this thread is the sole writer.
        if (line.size() > largest_line_) largest_line_ = line.size();
        const Json envelope = Json::parse(line, nullptr, false);
        if (envelope.is_object() && envelope.value("type", "") == "transcript.delta") {
          delta_bytes_ += envelope["payload"].value("delta", "").size();
        }
        start = end + 1;
      }
      pending.erase(0, start);
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::atomic<std::uint64_t> delta_bytes_{0};
  std::atomic<std::uint64_t> line_bytes_{0};
  std::atomic<std::uint64_t> largest_line_{0};
  std::atomic<bool> closed_{false};
};

// A figure of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); none when unreadable.
std::optional<std::uint64_t> status_kib(pid_t pid, const std::string& key) {
  // The line looks like "VmHWM:   131072 kB"; the extraction skips the blanks and stops after the
  // number. An exited process has no such lines even before it is reaped, so the figure must be
  // read while the daemon runs.
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key + ":")) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    std::uint64_t kib = 0;
    if (fields >> kib) return kib;
  }
  return std::nullopt;
}

// Why the daemon refused: a refusal names it in `error`; `message` is for the replies that went well.
std::string reply_reason(const parly::records::DaemonResponse& reply) {
  return reply.error.value_or(reply.message.value_or("(the daemon gave no reason)"));
}

// Polls every 20 ms. The condition is tested before the clock, so it runs at least once, and one
// that holds just as the limit passes still counts. A condition that blocks can stretch the wait
// beyond the limit.
template <typename F>
bool wait_for(F&& done, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Returns the exit status, so that main can report and leave in one statement.
int fail(const std::string& why) {
  std::fprintf(stderr, "error: %s\n", why.c_str());
  return 1;
}

}  // namespace

// The order carries the measurement: server, config, daemon, idle figure, reader, dictation, peak
// figure, and only then the reader's and the daemon's end. Once the daemon is spawned, each way
// out passes through reap.
int main(int argc, char** argv) {
  CLI::App app{"The daemon's peak resident memory while a dictation's deltas pass to a ui.sock reader"};
  std::string cli_bin;
  std::size_t mib = 32;
  std::size_t delta_kib = 128;
  unsigned wait_s = 300;
  app.add_option("--cli-bin", cli_bin, "The parly-cli program whose daemon is measured")->required();
  app.add_option("--mib", mib, "MiB of delta text the server sends (32)")->check(CLI::Range(1, 4096));
  app.add_option("--delta-kib", delta_kib, "KiB of text in each delta (128)")->check(CLI::Range(1, 4096));
  app.add_option("--wait-s", wait_s, "Seconds the reader may take to get every delta (300)");
  CLI11_PARSE(app, argc, argv);
  // The defaults give 32 * 1024 / 128 = 256 deltas. A delta larger than the whole amount would
  // give 0, so at least one is sent.
  const std::size_t deltas = std::max<std::size_t>(1, mib * 1024 / delta_kib);
  // Taken from the deltas really sent, not from mib, as the division can round down: 1 MiB in 3
  // KiB deltas is 341 of them, 1023 KiB.
  const std::uint64_t total = static_cast<std::uint64_t>(deltas) * delta_kib * 1024;
  // The transcript's ends are trimmed: a blank at the very end never reaches the reader.
  const std::uint64_t expected = total - (delta_text(delta_kib * 1024).back() == ' ' ? 1 : 0);

  parly_testing::TempDir dir("parly-bench");
  parly_test::PulseServer pulse;
  if (!pulse.failure().empty()) return fail("the private PulseAudio server did not start: " + pulse.failure());
  // Started before the config is written, because its port goes into the base URL.
  DeltaServer server(deltas, delta_kib * 1024);
  {
    // The block closes the file, so its text is on disk before the daemon is started.
    std::ofstream config(dir / "config.toml");
    config << "[server]\nbaseUrl = 'http://127.0.0.1:" << server.port() << "/v1'\n";
  }
  fs::create_directories(dir / "home");
  const fs::path runtime = dir / "rt";
  const std::map<std::string, std::string> env = {
      {"HOME", (dir / "home").string()},
      {"PARLY_RUNTIME_DIR", runtime.string()},
      {"PARLY_CONFIG_FILE", (dir / "config.toml").string()},
      {"PARLY_NO_FORWARD", "1"},
      {"PARLY_DISABLE_MANAGED_SERVE", "1"},
      {"PULSE_SERVER", pulse.server_address()},
      {"PATH", "/usr/bin:/bin"},
  };
  // env_words owns the strings that envp points into; it must not change between here and the
  // spawn. The same holds for words and args.
  std::vector<std::string> env_words = parly_testing::child_environment(env);
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{cli_bin, "__daemon"};
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  // The daemon gets no terminal: input and output go to /dev/null and its errors to a file in the
  // scratch folder.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string err_file = (dir / "daemon.err").string();
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t daemon = -1;
  // cli_bin is used as a path as it stands; there is no search through PATH.
  const int spawned = posix_spawn(&daemon, cli_bin.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail("could not start " + cli_bin);
  // Asks the daemon to stop, gives it 20 seconds and then kills it. A successful wait collects the
  // process, so its pid must not be used afterwards.
  const auto reap = [&] {
    (void)parly::daemon::send_request_to(runtime / "daemon.sock", {.cmd = "stop"});
    if (!wait_for([&] { return ::waitpid(daemon, nullptr, WNOHANG) == daemon; }, std::chrono::seconds(20))) {
      ::kill(daemon, SIGKILL);
      ::waitpid(daemon, nullptr, 0);
    }
  };
  const bool ready = wait_for(
      [&] {
        auto reply = parly::daemon::send_request_to(runtime / "daemon.sock", {.cmd = "ping"});
        return reply && reply->ok && reply->running;
      },
      std::chrono::seconds(60));
  if (!ready) {
    reap();
    return fail("the daemon did not answer");
  }
  // Taken before the reader connects and the dictation starts, as the base to compare the peak
  // with.
  const std::uint64_t idle_kib = status_kib(daemon, "VmRSS").value_or(0);

  std::optional<UiReader> reader;
  // Connected before transcribe_start, so that no delta can pass before there is a reader. It is
  // built in place because its thread holds this pointer and it cannot be moved.
  reader.emplace(runtime / "ui.sock");
  if (!reader->connected()) {
    reap();
    return fail("could not connect to ui.sock");
  }
  // The seconds in the table therefore include starting the recording and opening the session.
  const auto started_at = Clock::now();
  auto start = parly::daemon::send_request_to(runtime / "daemon.sock", {.cmd = "transcribe_start"});
  if (!start || !start->ok) {
    reap();
    return fail("transcribe_start failed: " + (start ? reply_reason(*start) : start.error().chain()));
  }
  const bool all = wait_for([&] { return reader->delta_bytes() >= expected; }, std::chrono::seconds(wait_s));
  const double seconds = std::chrono::duration<double>(Clock::now() - started_at).count();
  // The result is checked later, after the clean-up, and a reader that ran out of time is reported
  // first.
  auto stop = parly::daemon::send_request_to(runtime / "daemon.sock", {.cmd = "transcribe_stop"});
  // VmHWM is a high-water mark, so reading it after the deltas have passed still gives the peak.
  // It has to happen before reap.
  const std::uint64_t peak_kib = status_kib(daemon, "VmHWM").value_or(0);
  const std::uint64_t line_bytes = reader->line_bytes();
  const std::uint64_t largest = reader->largest_line();
  const std::uint64_t received = reader->delta_bytes();
  // Read before reset(), whose shutdown would set the flag as well.
  const bool closed = reader->closed();
  reader.reset();
  reap();
  // Checked after reap, so a failed run leaves no daemon behind.
  if (!all) {
    return fail(fmt::format("the reader got {} of {} delta bytes in time ({} bytes of lines{}; the server sent {})",
                            received, expected, line_bytes, closed ? ", then the daemon closed it" : "",
                            server.sent_bytes()));
  }
  if (!stop || !stop->ok) return fail("transcribe_stop failed: " + (stop ? reply_reason(*stop) : stop.error().chain()));

  const auto mib_of = [](std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); };
  std::printf("| deltas | ui.sock bytes | largest event | seconds | daemon idle RSS | daemon peak RSS |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::printf("| %zu x %zu KiB = %.0f MiB | %.1f MiB | %.1f KiB | %.1f | %.0f MiB | %.0f MiB |\n", deltas, delta_kib,
              mib_of(total), mib_of(line_bytes), static_cast<double>(largest) / 1024.0, seconds,
              static_cast<double>(idle_kib) / 1024.0, static_cast<double>(peak_kib) / 1024.0);
  return 0;
}
