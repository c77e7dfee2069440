// A Secret Service for one test: GNOME Keyring's daemon (secrets only) on the session bus that
// DBUS_SESSION_BUS_ADDRESS names, its keyrings in a folder of the test's own, the login keyring
// made and unlocked from a password on its standard input as a desktop's login does. Ready once it
// owns "org.freedesktop.secrets"; stopped at the end.
#pragma once

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <filesystem>
#include <string>

#include "parly_app_testing/wait.h"
#include "parly_testing/scratch.h"

namespace parly_app_testing {

// The constructor does the work in a fixed order: find the program and the bus address, prepare
// the folders and environment, start the process, hand over the password, then wait for the bus
// name. A missing program or bus, a failed start or a failed wait leaves a reason, and running()
// just means that no reason was left. That answer is settled at construction, so a daemon that
// exits later does not change it.
class SecretServiceDaemon {
 public:
  SecretServiceDaemon() : dir_("parly-keyring") {
    if (QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty()) {
      reason_ = "gnome-keyring-daemon is not installed";
      return;
    }
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) {
      reason_ = "no session bus";
      return;
    }
    const auto control = dir_.path() / "control";
    std::filesystem::create_directories(control);
    // The folder also serves as XDG_RUNTIME_DIR, which must be open to its owner alone.
    std::filesystem::permissions(control, std::filesystem::perms::owner_all);
    // The copy keeps DBUS_SESSION_BUS_ADDRESS, so the daemon joins the same bus that is probed
    // below.
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(dir_.path().string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((dir_.path() / "data").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(control.string()));
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    daemon_.setProcessEnvironment(env);
    daemon_.setStandardOutputFile((dir_.path() / "keyring.log").c_str());
    daemon_.setStandardErrorFile((dir_.path() / "keyring.log").c_str());
    daemon_.start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets",
                                           "--control-directory=" + QString::fromStdString(control.string())});
    if (!daemon_.waitForStarted(10000)) {
      reason_ = "gnome-keyring-daemon did not start";
      return;
    }
    daemon_.write("parly-test-login");
    // The daemon reads the password up to end of file, so without this close it would keep
    // waiting.
    daemon_.closeWriteChannel();
    auto bus = QDBusConnection::connectToBus(address, QStringLiteral("parly-test-keyring-probe"));
    const bool owned = waitUntil([&] {
      // An early exit also ends the wait, so a true result alone does not prove ownership and the
      // state is checked again below.
      return daemon_.state() == QProcess::NotRunning ||
             bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
    });
    QDBusConnection::disconnectFromBus(QStringLiteral("parly-test-keyring-probe"));
    if (!owned || daemon_.state() == QProcess::NotRunning) reason_ = "gnome-keyring-daemon did not take its name";
  }
  ~SecretServiceDaemon() {
    if (daemon_.state() == QProcess::NotRunning) return;
    daemon_.terminate();
    if (!daemon_.waitForFinished(10000)) daemon_.kill();
    // Reaps the process after a kill; if it has already finished, this returns at once.
    daemon_.waitForFinished(5000);
  }
  SecretServiceDaemon(const SecretServiceDaemon&) = delete;
  SecretServiceDaemon& operator=(const SecretServiceDaemon&) = delete;

  bool running() const { return reason_.empty(); }
  const std::string& skipReason() const { return reason_; }

 private:
  // Declared before daemon_, so the folder is destroyed after the process object that uses it.
  parly_testing::TempDir dir_;
  QProcess daemon_;
  std::string reason_;
};

}  // namespace parly_app_testing
