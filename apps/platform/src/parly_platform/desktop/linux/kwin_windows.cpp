/*
 * Learns the active window by having KWin run a small script that calls back over D-Bus. The
 * constructor exports a receiver object on its own thread, writes the script to a file, and has
 * KWin load and run it. Each report lands in the receiver, which stores the window in the shared
 * state under the mutex and wakes waiters; activeWindow reads that state, waiting a bounded time
 * for the first report. The destructor unloads the script before it takes down the receiver, the
 * thread and the connection.
 */
#include "parly_platform/desktop/linux/kwin_windows.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QStandardPaths>
#include <QThread>

#include <condition_variable>
#include <mutex>

namespace parly::platform {

namespace {
const QString kKWin = QStringLiteral("org.kde.KWin");
const QString kPath = QStringLiteral("/org/parly/KWinWindows");
const QString kInterface = QStringLiteral("org.parly.KWinWindows");
// A named connection apart from the process's default session connection, so the destructor can
// close it without cutting that one.
const QString kConnection = QStringLiteral("parly-kwin-windows");
}  // namespace

// The mutex guards `reported` and `active`, which the receiver's thread writes. `reported` is
// separate because a report may say that no window is active, which must also end the wait.
struct KWinWindows::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool reported = false;
  std::optional<ActiveWindow> active;
  bool loaded = false;
  QThread thread;
  QObject* receiver = nullptr;
};

namespace {

// Takes the script's calls on the state's thread.
class Receiver final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.parly.KWinWindows")

 public:
  explicit Receiver(KWinWindows::State& state) : state_(state) {}

 public slots:
  // The script calls this by name with a string, an int and a string; name and parameters must
  // stay in step with scriptText.
  Q_SCRIPTABLE void activated(const QString& id, int pid, const QString& resourceClass) {
    std::lock_guard lock(state_.mutex);
    state_.reported = true;
    // An empty id is the script's way of saying that nothing is active.
    if (id.isEmpty()) {
      state_.active.reset();
    } else {
      ActiveWindow window;
      // The window's internal id (a UUID) as a number of its own.
      const QByteArray hash = QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha1);
      std::uint64_t value = 0;
      // Packs the first eight digest bytes, the first one highest. The cast matters where char is
      // signed: a byte 0x80 would otherwise extend to 0xFFFFFFFFFFFFFF80 and overwrite the bytes
      // already packed.
      for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(hash[i]);
      window.id = value;
      if (pid > 0) window.pid = pid;
      window.wmClass = resourceClass.toStdString();
      state_.active = window;
    }
    state_.changed.notify_all();
  }

 private:
  KWinWindows::State& state_;
};

// The script: each activation, and the window active now, reported to `service`.
QString scriptText(const QString& service) {
  // The script connects to the signal before it reports the current window, so no activation falls
  // between the two. The service is this connection's unique bus name, which leads the calls back
  // to this process.
  return QStringLiteral(
             "function report(c) {\n"
             "  if (!c) { callDBus('%1', '%2', '%3', 'activated', '', 0, ''); return; }\n"
             "  callDBus('%1', '%2', '%3', 'activated', String(c.internalId), c.pid, String(c.resourceClass));\n"
             "}\n"
             "workspace.clientActivated.connect(report);\n"
             "report(workspace.activeClient);\n")
      .arg(service, kPath, kInterface);
}

// Blocks for at most two seconds. Failures and timeouts come back as an error message, so callers
// check the reply's type.
QDBusMessage call(const QDBusConnection& bus, const QString& path, const QString& interface, const QString& method,
                  const QVariantList& args = {}) {
  auto message = QDBusMessage::createMethodCall(kKWin, path, interface, method);
  message.setArguments(args);
  return bus.call(message, QDBus::Block, 2000);
}

}  // namespace

// Every early return leaves `loaded` false, which makes available() false and activeWindow()
// empty.
KWinWindows::KWinWindows(const char* script) : state_(std::make_shared<State>()), script_(QString::fromUtf8(script)) {
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnection);
  if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kKWin).value()) return;
  state_->thread.setObjectName(QStringLiteral("parly-kwin-windows"));
  state_->thread.start();
  auto* receiver = new Receiver(*state_);
  // The receiver is moved before it is exported, so its slots run on that thread. On the caller's
  // thread, a report could not be delivered while activeWindow blocks there.
  receiver->moveToThread(&state_->thread);
  state_->receiver = receiver;
  if (!bus.registerObject(kPath, receiver, QDBusConnection::ExportScriptableSlots)) return;
  // The script file lives in the private runtime folder, one for every run (KWin reads it once the
  // script runs, after the call returns).
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  const QString path = QDir(folder.isEmpty() ? QDir::tempPath() : folder).filePath(script_ + QStringLiteral(".js"));
  {
    // The block ends the file's life, which flushes and closes it before KWin is given the path.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    file.write(scriptText(bus.baseService()).toUtf8());
  }
  const QString scripting = QStringLiteral("org.kde.kwin.Scripting");
  // A script of an earlier run of this program goes first.
  call(bus, QStringLiteral("/Scripting"), scripting, QStringLiteral("unloadScript"), {script_});
  const QDBusMessage loaded =
      call(bus, QStringLiteral("/Scripting"), scripting, QStringLiteral("loadScript"), {path, script_});
  // An error reply, an empty reply or a negative id all mean that the script was not loaded.
  if (loaded.type() != QDBusMessage::ReplyMessage || loaded.arguments().isEmpty() ||
      loaded.arguments().first().toInt() < 0) {
    QFile::remove(path);
    return;
  }
  const int id = loaded.arguments().first().toInt();
  // The id forms the script's object path: 3 gives /Scripting/Script3. If running it there fails,
  // the scripting interface's own start is called instead.
  const QDBusMessage ran = call(bus, QStringLiteral("/Scripting/Script%1").arg(id),
                                QStringLiteral("org.kde.kwin.Script"), QStringLiteral("run"));
  if (ran.type() != QDBusMessage::ReplyMessage)
    call(bus, QStringLiteral("/Scripting"), scripting, QStringLiteral("start"));
  state_->loaded = true;
}

KWinWindows::~KWinWindows() {
  if (state_->loaded) {
    QDBusConnection bus(kConnection);
    auto message = QDBusMessage::createMethodCall(
        kKWin, QStringLiteral("/Scripting"), QStringLiteral("org.kde.kwin.Scripting"), QStringLiteral("unloadScript"));
    message << script_;
    bus.call(message, QDBus::Block, 1000);
  }
  QDBusConnection(kConnection).unregisterObject(kPath);
  if (state_->receiver) QMetaObject::invokeMethod(state_->receiver, &QObject::deleteLater);
  state_->thread.quit();
  // The receiver holds a reference to the state, so its thread must have ended before the state is
  // released.
  state_->thread.wait();
  QDBusConnection::disconnectFromBus(kConnection);
}

bool KWinWindows::available() const {
  return state_->loaded;
}

std::optional<ActiveWindow> KWinWindows::activeWindow(std::chrono::milliseconds bound) {
  if (!state_->loaded) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  // Once a first report has come, later calls return at once, as nothing here resets `reported`.
  // If the bound runs out, `active` is still empty and so is the result.
  state_->changed.wait_for(lock, bound, [&] { return state_->reported; });
  return state_->active;
}

}  // namespace parly::platform

#include "kwin_windows.moc"
