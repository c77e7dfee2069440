// The entry proper. Every verb ignores SIGPIPE: a reader that goes away must end a write with an
// error, not end the process mid-way through a configuration save or a daemon request.
#include "main/run/entry.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "main/cli.h"
#include "main/run/forward.h"

namespace entry {

int main(int argc, char** argv, const Settings& settings) {
  if (auto status = forward::forward_if_needed(settings.bundle_path, argc, argv)) return *status;
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = cli::parse(args);
  if (!parsed) {
    const cli::CliExit& exit = parsed.error();
    std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    return exit.status;
  }
  auto status = dispatch::run(*parsed, settings.handlers);
  if (!status) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", status.error().chain().c_str());
    return parly::common::exit_status_for(status.error().kind());
  }
  return *status;
}

}  // namespace entry
