// The accessibility tree of this test program as a screen reader reads it: the probe program asks
// the accessibility bus of the desktop session, while this side keeps running its event loop so
// that Qt's bridge can answer. One probe per test; the objects come back as plain values.
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <string>
#include <vector>

#include "parly_app_testing/wait.h"

namespace parly_app_testing {

struct AccessibleObject {
  QString path;  // child indices from the application down, "0/2/1"
  QString role;
  QString name;
  QStringList states;
  QStringList actions;

  bool has(const char* state) const { return states.contains(QString::fromLatin1(state)); }
  // What a person can act on: a role that takes input, anything the keyboard can focus, or anything
  // offering an action besides taking the focus.
  bool interactive() const {
    if (has("focusable")) return true;
    for (const auto& a : actions)
      if (a != "SetFocus") return true;
    static const QStringList kRoles{
        "push button", "toggle button", "check box",    "radio button", "slider",          "combo box",
        "text",        "entry",         "spin button",  "menu item",    "check menu item", "radio menu item",
        "page tab",    "link",          "password text"};
    return kRoles.contains(role);
  }
  std::string describe() const {
    return (role + " \"" + name + "\" at " + path + " [" + states.join(' ') + "] (" + actions.join(',') + ")")
        .toStdString();
  }
};

class AtspiProbe {
 public:
  AtspiProbe() {
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setStandardErrorFile(QProcess::nullDevice());
    process_.start(QStringLiteral(PARLY_ATSPI_PROBE));
    process_.waitForStarted(10000);
  }
  ~AtspiProbe() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.write("quit\n");
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(2000);
    }
  }

  // Every object of this program showing on screen, parents before children; or of the program
  // `process` (another program on the same accessibility bus).
  std::vector<AccessibleObject> tree(qint64 process = QCoreApplication::applicationPid()) {
    return list("tree ", QByteArray::number(process));
  }
  // The focused object; an empty role when none.
  AccessibleObject focused() { return of(QJsonDocument::fromJson(command("focused " + pid())).object()); }
  // Starts hearing the bus's focus events (before the focus moves that are to be heard of).
  bool listenForFocus() { return command("listen") == "ok"; }
  // The objects that took the focus since the last ask, as the bus's focus events name them, oldest
  // first; each path is the indices in parent from the top down, -1 where a parent does not list
  // its child (Qt leaves open popup menus out of the application's children).
  std::vector<AccessibleObject> focusEvents() { return list("focus-events "); }
  // The window holding the object that last took the focus, walked from there as `tree` walks the
  // application: how a screen reader reads a popup menu it was led into by the focus.
  std::vector<AccessibleObject> focusWindow() { return list("focus-window "); }
  // Runs the object's action through the bus: true when it ran.
  bool act(const QString& path, const QString& action) {
    return command("action " + pid() + " " + path.toUtf8() + " " + action.toUtf8()) == "ok";
  }

 private:
  std::vector<AccessibleObject> list(const QByteArray& verb, const QByteArray& process = pid()) {
    std::vector<AccessibleObject> out;
    for (const auto& v : QJsonDocument::fromJson(command(verb + process)).array()) out.push_back(of(v.toObject()));
    return out;
  }
  static QByteArray pid() { return QByteArray::number(QCoreApplication::applicationPid()); }
  static AccessibleObject of(const QJsonObject& o) {
    AccessibleObject a{o["path"].toString(), o["role"].toString(), o["name"].toString(), {}, {}};
    for (const auto& s : o["states"].toArray()) a.states << s.toString();
    for (const auto& s : o["actions"].toArray()) a.actions << s.toString();
    return a;
  }
  // The answer line; the event loop runs meanwhile, since the answers come from this program.
  QByteArray command(const QByteArray& line) {
    process_.write(line + "\n");
    QByteArray answer;
    waitUntil([&] {
      process_.waitForReadyRead(0);
      if (!process_.canReadLine()) return process_.state() == QProcess::NotRunning;
      answer = process_.readLine().trimmed();
      return true;
    });
    return answer;
  }

  QProcess process_;
};

}  // namespace parly_app_testing
