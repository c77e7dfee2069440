// A private KDE Plasma desktop portal for one test fixture: KWin run headless (`kwin_wayland
// --virtual`, the QPainter renderer) in a private runtime folder, and the desktop portal
// (`xdg-desktop-portal` with KDE's backend `xdg-desktop-portal-kde`) on the session bus that
// DBUS_SESSION_BUS_ADDRESS names, which the caller owns. WAYLAND_DISPLAY names KWin's socket by
// path and the session type is "wayland" while it runs. Stopped at the end.
//
// KWin's program carries a file capability that a container may refuse to raise (its start then
// fails with "Operation not permitted"): it is then run from a copy without it, which changes
// nothing else.
#pragma once

#include <sys/stat.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "parly_app_testing/wait.h"
#include "parly_testing/scratch.h"

namespace parly_app_testing {

// Brings up KWin, then KDE's portal backend, then the portal itself, each awaited by its name on
// the bus before the next begins. The constructor does all of this and throws no failure of its
// own: it returns early with a reason, so a test asks running() first and shows skipReason() when
// it is false. The process's own environment changes only after the last program is up. The
// destructor works backwards through the same state, whichever step construction reached.
class KdeDesktop {
 public:
  static constexpr const char* kPortalKde = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
  static constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";

  KdeDesktop() : dir_("parly-kwin") {
    const QString kwin = QStandardPaths::findExecutable("kwin_wayland");
    if (kwin.isEmpty()) {
      reason_ = "kwin_wayland is not installed";
      return;
    }
    // Both portal programs are looked for before anything is started, so a machine lacking one
    // gets its reason at once.
    for (const char* program : {kPortalKde, kPortal}) {
      if (!std::filesystem::exists(program)) {
        reason_ = std::string(program) + " is not installed";
        return;
      }
    }
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) {
      reason_ = "no session bus";
      return;
    }
    // The folder is made owner-only because the XDG convention asks that of XDG_RUNTIME_DIR. KWin
    // creates its socket here under the bare name passed as --socket, so that name and the end of
    // socket_ must stay equal.
    const auto runtime = dir_.path() / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    socket_ = runtime / "wayland-kde";

    // Starts empty, so the programs see just the variables inserted here and nothing of the
    // caller's display or desktop settings.
    QProcessEnvironment env;
    env.insert("PATH", qEnvironmentVariable("PATH"));
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    env.insert("HOME", QString::fromStdString(dir_.path().string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir_.path() / "config").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    env.insert("XDG_CURRENT_DESKTOP", "KDE");
    env.insert("KWIN_COMPOSE", "Q");
    // A separately named connection, apart from Qt's shared session bus. It must exist before the
    // first ready() call, since owned() asks through it.
    bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("parly-test-kde")));

    // A false result means the program could not be executed at all; one that starts and then
    // exits is caught by ready() below. The same QProcess can therefore be used again for the
    // copy.
    if (!start(kwin_, env, kwin,
               {"--virtual", "--no-lockscreen", "--socket", "wayland-kde", "--width", "1024", "--height", "768"})) {
      const QString copy = QString::fromStdString((dir_.path() / "bin" / "kwin_wayland").string());
      std::filesystem::create_directories(dir_.path() / "bin");
      if (!QFile::copy(kwin, copy) || !QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::ExeOwner) ||
          !start(kwin_, env, copy,
                 {"--virtual", "--no-lockscreen", "--socket", "wayland-kde", "--width", "1024", "--height", "768"})) {
        reason_ = "kwin_wayland did not start: " + log("kwin");
        return;
      }
    }
    if (!ready(kwin_, [&] { return std::filesystem::exists(socket_) && owned("org.kde.KWin"); })) {
      reason_ = "kwin_wayland did not come up: " + log("kwin");
      return;
    }
    // Added only now, since KWin itself must not be told to connect to this socket. The full path
    // lets a client with another runtime folder find it too.
    env.insert("WAYLAND_DISPLAY", QString::fromStdString(socket_.string()));
    env.insert("QT_QPA_PLATFORM", "wayland");
    // The backend holds its bus name before the portal starts, so the portal finds it already
    // there.
    if (!start(portalKde_, env, kPortalKde, {}, "portal-kde") ||
        !ready(portalKde_, [&] { return owned("org.freedesktop.impl.portal.desktop.kde"); })) {
      reason_ = "xdg-desktop-portal-kde did not come up: " + log("portal-kde");
      return;
    }
    if (!start(portal_, env, kPortal, {}, "portal") ||
        !ready(portal_, [&] { return owned("org.freedesktop.portal.Desktop"); })) {
      reason_ = "xdg-desktop-portal did not come up: " + log("portal");
      return;
    }
    env_.push_back(std::make_unique<parly_testing::ScopedEnv>("WAYLAND_DISPLAY", socket_.string()));
    env_.push_back(std::make_unique<parly_testing::ScopedEnv>("XDG_SESSION_TYPE", "wayland"));
    env_.push_back(std::make_unique<parly_testing::ScopedEnv>("XDG_CURRENT_DESKTOP", "KDE"));
    env_.push_back(std::make_unique<parly_testing::ScopedEnv>("DISPLAY", std::nullopt));
    running_ = true;
  }
  ~KdeDesktop() {
    // The variables go first, so this process stops naming the socket before KWin is ended.
    env_.clear();
    // Clients end before the compositor they are connected to. A program gets 10 seconds after the
    // polite request and 5 more after the kill; those not started are skipped.
    for (QProcess* process : {&portal_, &portalKde_, &kwin_}) {
      if (process->state() == QProcess::NotRunning) continue;
      process->terminate();
      if (!process->waitForFinished(10000)) {
        process->kill();
        process->waitForFinished(5000);
      }
    }
    // Qt closes a named connection once its last QDBusConnection object is gone, hence the reset
    // before the disconnect.
    bus_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("parly-test-kde"));
  }
  KdeDesktop(const KdeDesktop&) = delete;
  KdeDesktop& operator=(const KdeDesktop&) = delete;

  // False does not mean that nothing runs: after a portal failure KWin stays up until destruction.
  bool running() const { return running_; }
  const std::string& skipReason() const { return reason_; }
  std::string log(const std::string& name) const {
    // A program that was not started has no file, which reads as an empty string.
    std::ifstream in(dir_.path() / (name + ".log"));
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string logs() const {
    return "kwin:\n" + log("kwin") + "portal-kde:\n" + log("portal-kde") + "portal:\n" + log("portal");
  }

 private:
  bool start(QProcess& process, const QProcessEnvironment& env, const QString& program, const QStringList& args,
             const std::string& name = "kwin") {
    process.setProcessEnvironment(env);
    // Both streams go to one file, in append mode so that they don't overwrite each other and a
    // second KWin attempt keeps the first one's messages.
    process.setStandardOutputFile(QString::fromStdString((dir_.path() / (name + ".log")).string()), QIODevice::Append);
    process.setStandardErrorFile(QString::fromStdString((dir_.path() / (name + ".log")).string()), QIODevice::Append);
    process.start(program, args);
    return process.waitForStarted(10000);
  }
  template <typename F>
  bool ready(const QProcess& process, F&& done) {
    // An exit also ends the wait, so a program dying after one second fails then and not after 60.
    // The second check tells that case from success.
    return waitUntil([&] { return process.state() == QProcess::NotRunning || done(); }, std::chrono::seconds(60)) &&
           process.state() != QProcess::NotRunning;
  }
  bool owned(const char* name) const { return bus_->interface()->isServiceRegistered(QString::fromUtf8(name)).value(); }

  // Declared first and so destroyed last: the log files and the socket lie in it while the
  // processes are members too.
  parly_testing::TempDir dir_;
  std::filesystem::path socket_;
  std::unique_ptr<QDBusConnection> bus_;
  QProcess kwin_, portalKde_, portal_;
  bool running_ = false;
  std::string reason_;
  std::vector<std::unique_ptr<parly_testing::ScopedEnv>> env_;
};

}  // namespace parly_app_testing
