// Helpers of the tests that run the client program: a temporary folder removed at the end, whole-file
// reads and writes, and running a program with an exact environment, its output captured in files.
#pragma once

#include "parly_testing/child_env.h"
#include "parly_testing/scratch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace client_test {

namespace fs = std::filesystem;
using parly_testing::TempDir;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::none) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (perms != fs::perms::none) fs::permissions(path, perms);
}

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `program` with exactly `env` as its environment (and the test's sanitizer settings); `argv0` defaults to the
// program path.
inline RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, const fs::path& scratch,
                             const std::string& argv0 = {}) {
  const std::string out_file = (scratch / "run.stdout").string();
  const std::string err_file = (scratch / "run.stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> words{argv0.empty() ? program.string() : argv0};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_words = parly_testing::child_environment(env);
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  RunResult result;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return result;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out_file);
  result.err = read_file(err_file);
  if (parly_testing::has_sanitizer_report(result.err)) ADD_FAILURE() << "sanitizer report:\n" << result.err;
  return result;
}

// A client process left running while the test acts on the daemon from elsewhere; killed and
// reaped when dropped.
class Running {
 public:
  Running(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& dir)
      : out_(dir / "bg.stdout"), err_(dir / "bg.stderr") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words{PARLY_CLI_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words = parly_testing::child_environment(env);
    std::vector<char*> envp;
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, PARLY_CLI_BIN, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
};

using parly_testing::eventually;

}  // namespace client_test
