// The Parly program: a Qt application with no window at start (the tray icon is its presence),
// whose delegate runs the start-up sequence on the first turn of the event loop and the quit
// sequence once the loop has returned. Given a shortcut command, it only passes that on.
#include <QApplication>
#include <QTimer>

#include "parly_app/app/app_delegate.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/shell/logging.h"
#include "parly_ui/app/desktop_services.h"
#include "parly_ui/app/shortcut_command.h"

int main(int argc, char** argv) {
  // `Parly --shortcut <entry id>` hands a shortcut to the running instance and ends.
  if (const auto status = parly::ui::runShortcutCommand(argc, argv)) return *status;
  parly::app::AppPaths::recordExecutablePath();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Parly"));
  QApplication::setQuitOnLastWindowClosed(false);
  parly::ui::installApplicationIcon();

  parly::app::AppDelegate delegate(parly::ui::desktopAppServices());
  QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
  const int status = QApplication::exec();
  delegate.applicationWillTerminate();
  // The log's queue lives as long as the process; let its last lines reach the file before exit.
  parly::app::Logger::shared().drainForTesting();
  return status;
}
