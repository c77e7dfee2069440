// Forcibly stopping a client daemon that no longer answers. The pid file may be stale (a crash or a
// reboot leaves it behind) and name an unrelated process of the user, so a signal is sent only to a
// process whose executable is the client program the application runs, through a pidfd taken
// before that check and held until the last signal: a reused pid is never hit.
#include <signal.h>

#include <charconv>

#include "common/pidfd.h"
#include "common/text_file.h"
#include "common/utf8.h"
#include "parly_app/live_insert/controller/live_insert_controller.h"
#include "parly_app/shell/logging.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;

std::optional<std::int32_t> parsePid(std::string text) {
  const auto trimmed = common::trim_whitespace(text);
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

void LiveInsertController::killDaemonProcess() {
  const auto folder = appRuntimeDirectory();
  if (!folder) return;
  auto text = common::read_text_file(*folder / "daemon.pid");
  if (!text) return;
  const auto pid = parsePid(std::move(*text));
  if (!pid) return;

  const auto refuse = [this, pid](const std::string& why) {
    write("refused to signal parly daemon pid=" + std::to_string(*pid) + ": " + why);
  };
  auto opened = common::ProcessHandle::open(*pid);
  if (!opened) {
    refuse("no such process");
    return;
  }
  auto handle = std::make_shared<common::ProcessHandle>(std::move(*opened));
  const auto client = services_.clientProgram ? services_.clientProgram() : std::nullopt;
  if (!client) {
    refuse("no client program");
    return;
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
  const fs::path expected = fs::canonical(*client, ec);
  if (exe.empty() || expected.empty() || exe != expected) {
    refuse("not the client program");
    return;
  }
  // The check above read the process the pidfd holds only if that process still exists now.
  if (!handle->signal(0)) {
    refuse("process ended");
    return;
  }
  write("killing stuck parly daemon");
  handle->signal(SIGTERM);

  // Polled on the scheduler, so no thread waits.
  const Life weak = life();
  auto* scheduler = services_.scheduler;
  auto poll = std::make_shared<std::function<void(int)>>();
  *poll = [scheduler, handle, poll, weak](int elapsedMs) {
    if (!handle->signal(0)) {
      *poll = nullptr;
      return;
    }
    if (elapsedMs >= 700) {
      handle->signal(SIGKILL);
      *poll = nullptr;
      return;
    }
    const int step = std::min(50, 700 - elapsedMs);
    scheduler->schedule(std::chrono::milliseconds(step), [poll, elapsedMs, step] {
      if (*poll) (*poll)(elapsedMs + step);
    });
  };
  scheduler->schedule(std::chrono::milliseconds(50), [poll] {
    if (*poll) (*poll)(50);
  });
}

}  // namespace parly::app
