// Shared pieces of the hook, clipboard and bus tests: a private temporary folder, fake programs
// that record how they were run, a reader of ui.sock, and an Xvfb server of the test's own.
#pragma once

#include "parly_testing/scratch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace hooks_test {
namespace fs = std::filesystem;
using parly_testing::ScopedEnv;
using parly_testing::TempDir;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& text,
                       fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

// Writes an executable shell script.
inline void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body, fs::perms::owner_all);
}

// A fake program that records each run as <calls>/<n>-<name>.{args,env,stdin}: one argument per
// line, the environment as `env` prints it, and its standard input when `read_stdin`. Its tools
// are named by full path, so a test may leave PATH with nothing but the fakes.
inline void write_recorder(const fs::path& bin, const std::string& name, const fs::path& calls, bool read_stdin,
                           const std::string& tail = "exit 0\n") {
  std::string body = "d='" + calls.string() + "'\n" +
                     "n=$(/usr/bin/ls \"$d\" | /usr/bin/grep -c '\\.args$')\n"
                     "f=\"$d/$n-" +
                     name +
                     "\"\n"
                     "/usr/bin/env > \"$f.env\"\n";
  if (read_stdin) body += "/usr/bin/cat > \"$f.stdin\"\n";
  body += "if [ $# -gt 0 ]; then printf '%s\\n' \"$@\"; fi > \"$f.tmp\" && /usr/bin/mv \"$f.tmp\" \"$f.args\"\n";
  body += tail;
  write_script(bin / name, body);
}

struct RecordedCall {
  std::string program;
  std::vector<std::string> args;
  std::string env;
  std::string stdin_text;
};

inline std::vector<RecordedCall> recorded_calls(const fs::path& calls) {
  std::vector<std::pair<int, fs::path>> found;
  for (const auto& entry : fs::directory_iterator(calls)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".args")) continue;
    found.emplace_back(std::stoi(name.substr(0, name.find('-'))), entry.path());
  }
  std::sort(found.begin(), found.end());
  std::vector<RecordedCall> out;
  for (const auto& [n, path] : found) {
    RecordedCall call;
    const std::string stem = path.stem().string();
    call.program = stem.substr(stem.find('-') + 1);
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) call.args.push_back(line);
    const fs::path base = path.parent_path() / stem;
    call.env = read_file(base.string() + ".env");
    call.stdin_text = read_file(base.string() + ".stdin");
    out.push_back(std::move(call));
  }
  return out;
}

inline std::optional<std::string> env_value(const std::string& env_dump, const std::string& name) {
  std::istringstream lines(env_dump);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  }
  return std::nullopt;
}

// A connected reader of ui.sock that reads whole lines.
class BusReader {
 public:
  explicit BusReader(const fs::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~BusReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  BusReader(const BusReader&) = delete;
  BusReader& operator=(const BusReader&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // The next line without its line feed; nothing at the end of the stream or when `limit` passes
  // first (the limit only keeps a broken test from hanging).
  std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      if (ended_) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next envelope of the given type, skipping others.
  std::optional<nlohmann::ordered_json> next_of_type(const std::string& type) {
    while (auto line = next_line()) {
      auto envelope = nlohmann::ordered_json::parse(*line);
      if (envelope["type"] == type) return envelope;
    }
    return std::nullopt;
  }

  // True once the peer has closed and everything before was read.
  bool at_end(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    while (next_line(limit)) {
    }
    return ended_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string buffer_;
};

using parly_testing::eventually;

// Starts a program with its standard streams on /dev/null; the pid, or -1.
inline pid_t start_quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// An X server for one test, on the first free display (-displayfd); DISPLAY names it while it runs.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    pid_ =
        // -noreset: without it the server resets whenever its last client leaves (each probe of the
        // root window does), and a window manager connecting meanwhile is dropped.
        start_quietly({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset", "-screen", "0",
                       "320x240x24"});
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (pid_ > 0) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0 || ::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
    if (display_) env_.emplace("DISPLAY", display_);
  }
  ~Xvfb() {
    env_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return display_.has_value(); }
  const std::string& display() const { return *display_; }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> display_;
  std::optional<ScopedEnv> env_;
};

// A Unix socket bound and listening at `path` for the object's lifetime, for code that only checks
// that a socket is there (a Wayland display, for instance).
class ListeningSocket {
 public:
  explicit ListeningSocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ::listen(fd_, 1);
  }
  ~ListeningSocket() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace hooks_test
