// A private desktop for the tests that need one: Xvfb on a free display, a private D-Bus session
// bus with at-spi2-core's accessibility bus, and openbox for the EWMH properties. One session per
// test program, started on first use and handed out only once openbox manages and focuses new
// windows and the accessibility registry answers; stopped at exit. DISPLAY and
// DBUS_SESSION_BUS_ADDRESS of the test process point at it. A test that needs a screen of another
// size or scale starts a session of its own (`withScreen`) instead. `TextTarget` runs the text-target
// program inside it.
#pragma once

#include <stdlib.h>

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parly_testing/scratch.h"
#include "parly_app_testing/session_bus.h"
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
  // A session of this test's own on a screen of that size ("1366x768x24") at that scale, set as a
  // desktop set to double size sets it for X11 programs (Xft.dpi 192 in the root window's
  // resources); nothing, with the reason in `skipReason`, where it cannot start. DISPLAY and
  // DBUS_SESSION_BUS_ADDRESS point at it.
  static std::unique_ptr<DesktopSession> withScreen(const std::string& screen, int scale = 1) {
    auto s = std::unique_ptr<DesktopSession>(new DesktopSession(screen, scale));
    if (!s->start()) return nullptr;
    return s;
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
  explicit DesktopSession(std::string screen = "1280x1024x24", int scale = 1)
      : dir_("parly-desktop"), screen_(std::move(screen)), scale_(scale) {}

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
    xvfb_.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", QString::fromStdString(screen_)});
    std::string number;
    if (!waitLine(xvfb_, number)) {
      skipReason() = "Xvfb did not start";
      return false;
    }
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    // No service folders: a client asking for the accessibility bus before our launcher has it
    // gets an error instead of a second launcher started on demand with the user's folders.
    const auto config = dir_.path() / "session.conf";
    writeSessionBusConfig(config, runtime);
    dbus_.start("dbus-daemon", {"--config-file=" + QString::fromStdString(config.string()), "--nofork", "--nopidfile",
                                "--print-address=1"});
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
    // A session not ready in time is still handed out: the tests then fail on what is missing.
    if (!waitForWindowManager()) std::cerr << "desktop session: openbox never managed a new window\n";
    if (!waitForAccessibility(QString::fromStdString(address))) {
      std::cerr << "desktop session: the accessibility registry never answered\n";
    }
    return true;
  }

  // openbox names its check window on the root before it takes over mapping and long before it
  // focuses new windows: a window mapped meanwhile is adopted without the focus. Ready means a probe
  // window mapped now is made the active window.
  bool waitForWindowManager() {
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto atom = [&](const char* name) {
      auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
      const xcb_atom_t out = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
      free(reply);
      return out;
    };
    const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK"), active = atom("_NET_ACTIVE_WINDOW"),
                     clientList = atom("_NET_CLIENT_LIST");
    const auto windowsProperty = [&](xcb_window_t w, xcb_atom_t property) {
      auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, XCB_ATOM_WINDOW, 0, 1024), nullptr);
      std::vector<xcb_window_t> out;
      if (reply) {
        const auto* values = static_cast<xcb_window_t*>(xcb_get_property_value(reply));
        out.assign(values, values + xcb_get_property_value_length(reply) / 4);
      }
      free(reply);
      return out;
    };
    const auto windowProperty = [&](xcb_window_t w, xcb_atom_t property) {
      const auto values = windowsProperty(w, property);
      return values.empty() ? xcb_window_t(XCB_WINDOW_NONE) : values.front();
    };
    const bool managing = waitUntil([&] {
      const xcb_window_t w = windowProperty(root, check);
      return w != XCB_WINDOW_NONE && windowProperty(w, check) == w;
    });
    // The scale, while openbox holds the server (a server left without clients resets, and with
    // it the root window's properties).
    if (scale_ != 1) {
      const std::string resources = "Xft.dpi:\t" + std::to_string(96 * scale_) + "\n";
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                          uint32_t(resources.size()), resources.data());
      xcb_flush(c);
    }
    // A probe adopted while openbox was still starting never gets the focus: the next one does.
    bool focused = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto patience = std::chrono::milliseconds(500); managing && !focused; patience *= 2) {
      if (std::chrono::steady_clock::now() > until) break;
      const xcb_window_t probe = xcb_generate_id(c);
      xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 16, 16, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                        XCB_COPY_FROM_PARENT, 0, nullptr);
      xcb_map_window(c, probe);
      xcb_flush(c);
      focused = waitUntil([&] { return windowProperty(root, active) == probe; }, patience);
      xcb_destroy_window(c, probe);
      xcb_flush(c);
      // Gone from the client list once openbox has seen it go (the active window stays named).
      waitUntil([&] {
        const auto clients = windowsProperty(root, clientList);
        return std::find(clients.begin(), clients.end(), probe) == clients.end();
      });
    }
    xcb_disconnect(c);
    return focused;
  }

  // The launcher owns its name on the session bus once the accessibility bus runs; the registry is
  // started on that bus on first use. Ready means the registry answers there.
  static bool waitForAccessibility(const QString& sessionAddress) {
    bool ok = false;
    {
      auto session = QDBusConnection::connectToBus(sessionAddress, "parly-desktop-session");
      if (session.isConnected() &&
          waitUntil([&] { return session.interface()->isServiceRegistered("org.a11y.Bus").value(); })) {
        const auto reply =
            session.call(QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
        const QString address = reply.arguments().value(0).toString();
        if (reply.type() == QDBusMessage::ReplyMessage && !address.isEmpty()) {
          auto a11y = QDBusConnection::connectToBus(address, "parly-desktop-a11y");
          ok = a11y.isConnected() && waitUntil([&] {
                 const auto events =
                     a11y.call(QDBusMessage::createMethodCall("org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                                              "org.a11y.atspi.Registry", "GetRegisteredEvents"));
                 return events.type() == QDBusMessage::ReplyMessage;
               });
        }
      }
    }
    QDBusConnection::disconnectFromBus("parly-desktop-a11y");
    QDBusConnection::disconnectFromBus("parly-desktop-session");
    return ok;
  }

  parly_testing::TempDir dir_;
  std::string screen_;
  int scale_ = 1;
  std::string display_;
  QProcess xvfb_, dbus_, launcher_, openbox_;
};

// The text-target program in the desktop session, driven over its standard input; on the given Qt
// platform, or another program that speaks the same commands (the GTK target).
class TextTarget {
 public:
  explicit TextTarget(const QStringList& args, const char* platform = "xcb", const char* program = PARLY_TEXT_TARGET) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", platform);
    env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    process_.setProcessEnvironment(env);
    process_.setStandardErrorFile(QProcess::nullDevice());
    process_.start(QString::fromUtf8(program), args);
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
