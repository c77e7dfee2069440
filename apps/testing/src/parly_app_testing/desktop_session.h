// A private desktop for the tests that need one: Xvfb on a free display, a private D-Bus session
// bus with at-spi2-core's accessibility bus, and openbox for the EWMH properties (callers wait until it
// has taken the display). One session per
// test program, started on first use and stopped at exit; DISPLAY and DBUS_SESSION_BUS_ADDRESS of
// the test process point at it. `TextTarget` runs the text-target program inside it.
#pragma once

#include <stdlib.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "parly_testing/scratch.h"
#include "parly_app_testing/wait.h"

namespace parly_app_testing {

class DesktopSession {
 public:
  // Nothing (with the reason in `skipReason`) where Xvfb or the accessibility bus is not installed.
  static DesktopSession* shared() {
    static std::unique_ptr<DesktopSession> session = [] {
      auto s = std::unique_ptr<DesktopSession>(new DesktopSession());
      if (!s->start()) return std::unique_ptr<DesktopSession>();
      return s;
    }();
    return session.get();
  }
  static std::string& skipReason() {
    static std::string reason;
    return reason;
  }

  ~DesktopSession() {
    for (auto* p : {&openbox_, &launcher_, &dbus_, &xvfb_}) {
      if (p->state() != QProcess::NotRunning) {
        p->terminate();
        if (!p->waitForFinished(5000)) p->kill();
        p->waitForFinished(2000);
      }
    }
  }

  const std::string& display() const { return display_; }

 private:
  DesktopSession() : dir_("parly-desktop") {}

  static bool waitLine(QProcess& p, std::string& line) {
    QDeadlineTimer deadline(15000);
    while (!p.canReadLine()) {
      if (deadline.hasExpired() || p.state() == QProcess::NotRunning) return false;
      p.waitForReadyRead(200);
    }
    line = p.readLine().trimmed().toStdString();
    return true;
  }

  bool start() {
    for (const char* program : {"Xvfb", "dbus-daemon", "openbox"}) {
      if (QStandardPaths::findExecutable(program).isEmpty()) {
        skipReason() = std::string(program) + " is not installed";
        return false;
      }
    }
    if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher")) {
      skipReason() = "at-spi2-core is not installed";
      return false;
    }
    const auto runtime = dir_.path() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    xvfb_.setProcessChannelMode(QProcess::SeparateChannels);
    xvfb_.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
    std::string number;
    if (!waitLine(xvfb_, number)) {
      skipReason() = "Xvfb did not start";
      return false;
    }
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    dbus_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    std::string address;
    if (!waitLine(dbus_, address)) {
      skipReason() = "dbus-daemon did not start";
      return false;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The accessibility bus keeps its socket in the runtime folder: ours, not the user's.
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    env.insert("HOME", QString::fromStdString(dir_.path().string()));
    launcher_.setProcessEnvironment(env);
    launcher_.setStandardOutputFile(QProcess::nullDevice());
    launcher_.setStandardErrorFile(QProcess::nullDevice());
    launcher_.start("/usr/libexec/at-spi-bus-launcher", {"--launch-immediately"});
    openbox_.setProcessEnvironment(env);
    openbox_.setStandardOutputFile(QProcess::nullDevice());
    openbox_.setStandardErrorFile(QProcess::nullDevice());
    openbox_.start("openbox", {"--sm-disable"});
    if (!launcher_.waitForStarted(5000) || !openbox_.waitForStarted(5000)) {
      skipReason() = "at-spi-bus-launcher or openbox did not start";
      return false;
    }
    return true;
  }

  parly_testing::TempDir dir_;
  std::string display_;
  QProcess xvfb_, dbus_, launcher_, openbox_;
};

// The text-target program in the desktop session, driven over its standard input.
class TextTarget {
 public:
  explicit TextTarget(const QStringList& args) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    process_.setProcessEnvironment(env);
    process_.setStandardErrorFile(QProcess::nullDevice());
    process_.start(QString::fromUtf8(PARLY_TEXT_TARGET), args);
    std::string line;
    if (readLine(line) && line.rfind("ready ", 0) == 0) pid_ = std::stoi(line.substr(6));
  }
  ~TextTarget() {
    if (process_.state() != QProcess::NotRunning) {
      process_.write("quit\n");
      if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(2000);
      }
    }
  }
  int pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // One command; its answer line.
  std::string command(const std::string& text) {
    process_.write((text + "\n").c_str());
    process_.waitForBytesWritten(2000);
    std::string line;
    readLine(line);
    return line;
  }
  QJsonObject dump() { return QJsonDocument::fromJson(QByteArray::fromStdString(command("dump"))).object(); }
  QString text(const char* field) { return dump()[field].toObject()["text"].toString(); }
  int caret(const char* field) { return dump()[field].toObject()["caret"].toInt(); }

 private:
  bool readLine(std::string& line) {
    QDeadlineTimer deadline(15000);
    while (!process_.canReadLine()) {
      if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) return false;
      process_.waitForReadyRead(100);
    }
    line = process_.readLine().trimmed().toStdString();
    return true;
  }
  QProcess process_;
  int pid_ = 0;
};

}  // namespace parly_app_testing
