// posix_spawn reports a failed exec as its own result, which a fork-based start could only report
// through an extra pipe.
#include "parly_app/updates/detached_process.h"

#include <signal.h>
#include <spawn.h>

#include <cstring>

#include "parly_app/updates/file_writing.h"

extern char** environ;

namespace parly::app {

std::expected<pid_t, common::Error> startDetached(const DetachedLaunch& launch) {
  std::vector<std::string> envStrings;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    // An entry without '=' counts as a name in full. With "LANG=C" the name is "LANG"; if
    // extraEnvironment has it, the inherited entry is dropped so the child sees a single value.
    const std::string name = eq == std::string::npos ? entry : entry.substr(0, eq);
    if (launch.extraEnvironment.contains(name)) continue;
    envStrings.push_back(entry);
  }
  for (const auto& [name, value] : launch.extraEnvironment) envStrings.push_back(name + "=" + value);

  // The pointers refer into envStrings, so that vector must be complete before they are taken and
  // stay untouched until the spawn. The same holds for argStrings and argv.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{launch.program};
  argStrings.insert(argStrings.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // The signal set and mask configured above take effect only because their flags are set here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // No PATH search takes place. The error number is the return value, not errno.
  const int rc = ::posix_spawn(&pid, launch.program.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(common::Error("cannot start " + launch.program, errnoText(rc)));
  return pid;
}

}  // namespace parly::app
