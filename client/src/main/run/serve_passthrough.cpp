// The server pass-through on posix_spawn. The client ignores SIGPIPE, and an ignored signal stays
// ignored across exec, so the server gets the default action back.
#include "main/run/serve_passthrough.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/env.h"
#include "common/utf8.h"

#ifndef PARLY_SERVE_INSTALL_HINT
#define PARLY_SERVE_INSTALL_HINT "bash scripts/build.sh (in a Parly source checkout), or set PARLY_SERVE_BIN"
#endif

extern char** environ;

namespace serve_passthrough {
namespace {

namespace fs = std::filesystem;

bool readable_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<fs::path> own_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace

std::vector<std::string> server_args(std::vector<std::string> args, bool json) {
  if (json && std::ranges::find(args, "--json") == args.end()) args.emplace_back("--json");
  return args;
}

std::optional<fs::path> choose_program(const std::optional<std::string>& serve_bin,
                                       const std::optional<fs::path>& own) {
  if (serve_bin) {
    const std::string_view trimmed = parly::common::trim_whitespace(*serve_bin);
    if (!trimmed.empty() && readable_metadata(fs::path(std::string(trimmed)))) return fs::path(std::string(trimmed));
  }
  if (own && own->has_filename()) {
    const fs::path beside = own->parent_path() / "parly-serve";
    if (readable_metadata(beside)) return beside;
  }
  return std::nullopt;
}

parly::common::Error not_found() {
  return parly::common::Error(std::string("parly-serve not found. Install it with: ") + PARLY_SERVE_INSTALL_HINT);
}

std::expected<int, parly::common::Error> run(const std::vector<std::string>& args, bool json) {
  const std::vector<std::string> full = server_args(args, json);
  const std::optional<fs::path> program = choose_program(parly::common::env_text("PARLY_SERVE_BIN"), own_executable());
  const std::string file = program ? program->string() : std::string("parly-serve");

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(file.c_str()));
  for (const auto& a : full) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = 0;
  const int error = program ? posix_spawn(&pid, file.c_str(), nullptr, &attr, argv.data(), environ)
                            : posix_spawnp(&pid, file.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (error == ENOENT) return std::unexpected(not_found());
  if (error != 0) return std::unexpected(parly::common::Error(std::strerror(error)));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(parly::common::Error(std::strerror(errno)));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1;
}

}  // namespace serve_passthrough
