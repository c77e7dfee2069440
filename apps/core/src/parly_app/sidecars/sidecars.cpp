// Finding the companion programs and ending those left running from this folder. Every listed
// process is held through a pidfd taken before its executable is read, so a process id reused
// while the clean-up waits is never signalled.
#include "parly_app/sidecars/sidecars.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

#include "common/pidfd.h"
#include "common/utf8.h"
#include "parly_app/shell/app_paths.h"

namespace parly::app {
namespace fs = std::filesystem;
namespace {

// Locates helper programs beside the application's executable and ends helpers still running from
// a given folder. A sweep goes from the numeric names in /proc to a process handle, then to the
// executable path, the folder and name test, and the HOME test; a process that fails or cannot be
// read at any step is left alone. The survivors get SIGTERM, and when the caller waits, the Qt
// event loop keeps turning until they end or the time is up, after which SIGKILL follows. The path
// tests are shared between the sweep and the public check.
constexpr std::string_view kDeletedSuffix = " (deleted)";
// The whole wait for all processes together, taken in steps of at most kWaitStep: about 20 rounds
// when nothing ends early.
constexpr std::chrono::milliseconds kTerminateWait{400};
constexpr std::chrono::milliseconds kWaitStep{20};

bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  // The regular-file test is needed because a directory can pass the X_OK check too.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> readExeLink(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink adds no terminator and cuts long targets silently, so a completely filled buffer is
  // treated as unreadable rather than as a path.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The number must use up the whole name: "123" is taken, while "self" and "12a" are not.
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

// The folder as a prefix that always ends in "/".
std::string folderPrefix(const fs::path& folder) {
  std::error_code ec;
  // The exe links in /proc hold resolved paths, so symbolic links in the folder have to be
  // resolved as well before the text comparison.
  fs::path standard = fs::weakly_canonical(folder, ec);
  if (ec) standard = folder.lexically_normal();
  std::string prefix = standard.string();
  // The closing slash keeps /opt/app from matching /opt/application/x.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return prefix;
}

// Subfolders match too, since only the start of the path and its last component are compared. The
// prefix ends in a slash, so rfind always finds one here.
bool matchesPrefix(std::string_view path, const std::string& prefix) {
  if (!path.starts_with(prefix)) return false;
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return std::ranges::find(kSidecarProcessNames, name) != kSidecarProcessNames.end();
}

// Keeps the handle next to the description, so a later signal goes to the very process that was
// checked and not to whatever holds its number by then.
struct ListedSidecar {
  RunningSidecar sidecar;
  common::ProcessHandle process;
};

// The process's environment as it started; nothing when it cannot be read (another user's).
std::optional<std::string> readEnvironment(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return text;
}

std::vector<ListedSidecar> listSidecars(const fs::path& folder, pid_t ownPid) {
  std::vector<ListedSidecar> listed;
  // Without this an empty folder could turn into the prefix "/", which fits every absolute path.
  if (folder.empty()) return listed;
  const std::string prefix = folderPrefix(folder);
  const char* ownHome = std::getenv("HOME");
  const std::string home = ownHome != nullptr ? ownHome : "";
  for (const pid_t pid : allPids()) {
    if (pid == ownPid) continue;
    auto process = common::ProcessHandle::open(pid);
    if (!process) continue;
    const auto exe = readExeLink(pid);  // fails for processes of other users
    if (!exe) continue;
    // Still alive after the read: the link was that of the process the pidfd holds.
    if (!process->alive()) continue;
    // Linux appends the suffix to the link once the running file has been unlinked, for instance
    // when it was replaced; such a process must still be found.
    std::string path = Sidecars::withoutDeletedSuffix(*exe);
    if (!matchesPrefix(path, prefix)) continue;
    const auto environment = readEnvironment(pid);
    // Limits the sweep to processes started with the same HOME as this one; an unreadable
    // environment rules the process out.
    if (!environment || !Sidecars::environmentHasHome(*environment, home)) continue;
    listed.push_back(ListedSidecar{RunningSidecar{pid, common::lossy_utf8(path)}, std::move(*process)});
  }
  return listed;
}

// Runs the Qt event loop for one step, or until a listed process ends; without an application
// object, waits on the pidfds.
void turnQtEventLoop(std::chrono::milliseconds step, const std::vector<int>& pidfds) {
  // poll returns early when a pidfd becomes readable, which happens when its process ends.
  if (QCoreApplication::instance() == nullptr) {
    std::vector<pollfd> polls;
    for (const int fd : pidfds) polls.push_back(pollfd{.fd = fd, .events = POLLIN, .revents = 0});
    ::poll(polls.data(), polls.size(), static_cast<int>(step.count()));
    return;
  }
  // This nested loop delivers the application's other events and timers during the wait, so
  // callers must expect their own slots to run. The notifiers are declared after the loop and so
  // are destroyed before it.
  QEventLoop loop;
  std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
  for (const int fd : pidfds) {
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    notifiers.push_back(std::move(notifier));
  }
  QTimer::singleShot(step, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

std::vector<fs::path> Sidecars::candidates(std::string_view name, const SidecarLookupPlaces& places) {
  std::vector<fs::path> out;
  const std::string file = name == "parly" ? std::string("parly-cli") : std::string(name);
  // An unknown directory gives no candidate; joining the name to an empty path would look in the
  // current directory.
  if (!places.executableDirectory.empty()) out.push_back(places.executableDirectory / file);
  return out;
}

std::map<std::string, std::string> Sidecars::clientEnvironment(const fs::path& serve) {
  std::map<std::string, std::string> env{
      {"PARLY_NO_FORWARD", "1"}, {"PARLY_SERVE_BIN", serve.string()}, {"PARLY_DISABLE_MANAGED_SERVE", "1"}};
  // The variable is left out when the program is not found, so a client is never handed a path
  // that failed the check.
  if (const auto overlay = executable("parly-transcribe-ui")) env["PARLY_TRANSCRIBE_UI_BIN"] = overlay->string();
  return env;
}

std::optional<fs::path> Sidecars::executable(std::string_view name) {
  SidecarLookupPlaces places;
  places.executableDirectory = AppPaths::executableDirectory();
  for (const auto& candidate : candidates(name, places)) {
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string Sidecars::withoutDeletedSuffix(std::string path) {
  if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
  return path;
}

bool Sidecars::isBundledSidecarPath(std::string_view path, const fs::path& folder) {
  return matchesPrefix(path, folderPrefix(folder));
}

// Walks NUL-separated variables, and the first HOME= decides. In "A=1\0HOME=/h\0" the first end is
// 3, four characters are dropped, and "/h" is compared. Without any HOME the answer is true only
// for an empty home.
bool Sidecars::environmentHasHome(std::string_view environment, std::string_view home) {
  while (!environment.empty()) {
    const auto end = environment.find('\0');
    const std::string_view variable = environment.substr(0, end);
    if (variable.starts_with("HOME=")) return variable.substr(5) == home;
    if (end == std::string_view::npos) break;
    environment.remove_prefix(end + 1);
  }
  return home.empty();
}

SidecarSweep Sidecars::defaultSweep() {
  return SidecarSweep{AppPaths::executableDirectory(), ::getpid(), &platform::systemClock(), turnQtEventLoop};
}

// The handles are dropped on return, so the process ids are only a snapshot and may be stale by
// the time they are used.
std::vector<RunningSidecar> Sidecars::runningBundledSidecars(const fs::path& folder, pid_t ownPid) {
  std::vector<RunningSidecar> out;
  for (auto& listed : listSidecars(folder, ownPid)) out.push_back(std::move(listed.sidecar));
  return out;
}

void Sidecars::terminateRunningSidecars(bool wait) {
  terminateRunningSidecars(wait, defaultSweep());
}

void Sidecars::terminateRunningSidecars(bool wait, const SidecarSweep& sweep) {
  const auto listed = listSidecars(sweep.folder, sweep.ownPid);
  if (listed.empty()) return;
  // All are signalled before any waiting, so they shut down side by side within one shared
  // deadline.
  for (const auto& s : listed) s.process.signal(SIGTERM);
  // Without waiting there is no SIGKILL either; a process that ignores SIGTERM stays.
  if (!wait) return;
  const platform::IClock& clock = sweep.clock != nullptr ? *sweep.clock : platform::systemClock();
  const auto deadline = clock.monotonicNow() + kTerminateWait;
  // Rebuilt each round, because the pidfd of an ended process stays readable and would end every
  // later step at once.
  const auto alive = [&] {
    std::vector<int> fds;
    for (const auto& s : listed) {
      if (s.process.alive()) fds.push_back(s.process.fd());
    }
    return fds;
  };
  while (clock.monotonicNow() < deadline) {
    const auto fds = alive();
    if (fds.empty()) return;
    if (sweep.turnEventLoop) {
      sweep.turnEventLoop(kWaitStep, fds);
    } else {
      turnQtEventLoop(kWaitStep, fds);
    }
  }
  // Only reached when the deadline passed with processes possibly left; those that ended during
  // the last step are skipped.
  for (const auto& s : listed) {
    if (s.process.alive()) s.process.signal(SIGKILL);
  }
}

}  // namespace parly::app
