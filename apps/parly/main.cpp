// The Parly program: a Qt application with no window at start (the tray icon is its presence),
// whose delegate runs the start-up sequence on the first turn of the event loop and the quit
// sequence once the loop has returned. Given a shortcut command, it only passes that on.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <optional>

#include "parly_app/app/app_delegate.h"
#include "parly_app/process/child_process.h"
#include "parly_app/shell/app_build_info.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/shell/logging.h"
#include "parly_ui/app/desktop_services.h"
#include "parly_ui/changelog/live_insert_alert.h"
#include "parly_ui/app/shortcut_command.h"

namespace {

constexpr const char* kUsage =
    "Usage: Parly [--shortcut <entry id> [--press | --release]]\n"
    "\n"
    "On-device dictation: press a shortcut in any application and speak; the words are typed into\n"
    "the focused field. Without arguments Parly starts in the tray (one instance per user).\n"
    "\n"
    "Options:\n"
    "  --shortcut <entry id>  hand a shortcut press to the running Parly and end (for desktops\n"
    "                         where the shortcut is bound as a command)\n"
    "  --press, --release     with --shortcut: the key went down, or came up\n"
    "  -h, --help             print this help and end\n"
    "  -V, --version          print the version and end\n";

// --help and --version answer alone on the command line, before any display is needed.
std::optional<int> runInformationCommand(int argc, char** argv) {
  if (argc != 2) return std::nullopt;
  const char* word = argv[1];
  if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (std::strcmp(word, "--version") == 0 || std::strcmp(word, "-V") == 0) {
    std::printf("Parly %s\n", parly::app::AppBuildInfo::version().c_str());
    return 0;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = runInformationCommand(argc, argv)) return *status;
  // `Parly --shortcut <entry id>` hands a shortcut to the running instance and ends.
  if (const auto status = parly::ui::runShortcutCommand(argc, argv)) return *status;
  parly::app::AppPaths::recordExecutablePath();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Parly"));
  QApplication::setQuitOnLastWindowClosed(false);
  parly::ui::installApplicationIcon();

  parly::app::AppDelegate delegate(parly::ui::desktopAppServices());
  // A notice's button opens what it names: the sound settings, Settings, or the model step.
  parly::ui::setDictationNoticeActionHandler(
      [&delegate](parly::app::DictationNotice::Action action) { delegate.openNoticeAction(action); });
  QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
  const int status = QApplication::exec();
  parly::ui::setDictationNoticeActionHandler({});
  delegate.applicationWillTerminate();
  // The sidecars are ended by now, so the client commands still waited on end with them.
  parly::app::finishChildProcesses(std::chrono::seconds(2));
  // The log's queue lives as long as the process; let its last lines reach the file before exit.
  parly::app::Logger::shared().flush();
  return status;
}
