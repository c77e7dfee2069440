// The stream child on QProcess: output handed over as it arrives, the exit reported once after the
// remaining output has been read, and termination as SIGTERM followed by SIGKILL after 0.7 s.
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include "parly_app/live_insert/controller/controller_seams.h"
#include "parly_platform/clock.h"

namespace parly::app {
namespace {

class QtStreamProcess final : public ILiveInsertStreamProcess {
 public:
  explicit QtStreamProcess(platform::IScheduler& scheduler) : scheduler_(scheduler) {}
  ~QtStreamProcess() override {
    // The pending SIGKILL refers to this object; the kill below does its work now.
    if (killTimer_) scheduler_.cancel(*killTimer_);
    process_.disconnect();
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(1000);
    }
  }

  bool start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& environment, Callbacks callbacks, std::string& error) override {
    callbacks_ = std::move(callbacks);
    QStringList args;
    for (const auto& a : arguments) args << QString::fromStdString(a);
    // The client's entries on top of our own environment: the child needs PATH, HOME, the display
    // and the sound server as much as its own settings.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [k, v] : environment) env.insert(QString::fromStdString(k), QString::fromStdString(v));
    process_.setProcessEnvironment(env);
    process_.setProgram(QString::fromStdString(program.string()));
    process_.setArguments(args);
    process_.setInputChannelMode(QProcess::ForwardedInputChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readOut(); });
    QObject::connect(&process_, &QProcess::readyReadStandardError, [this] { readErr(); });
    QObject::connect(&process_, &QProcess::finished, [this](int code, QProcess::ExitStatus status) {
      readOut();
      readErr();
      if (exited_) return;
      exited_ = true;
      if (killTimer_) scheduler_.cancel(*killTimer_);
      if (callbacks_.onExit) callbacks_.onExit(status == QProcess::CrashExit ? -1 : code);
    });
    process_.start();
    if (!process_.waitForStarted(5000)) {
      error = process_.errorString().toStdString();
      process_.disconnect();
      return false;
    }
    return true;
  }

  bool isRunning() const override { return process_.state() != QProcess::NotRunning && !exited_; }

  void terminate() override {
    if (!isRunning()) return;
    process_.terminate();
    if (killTimer_) return;
    killTimer_ = scheduler_.schedule(std::chrono::milliseconds(700), [this] {
      if (process_.state() != QProcess::NotRunning) process_.kill();
    });
  }

 private:
  void readOut() {
    const QByteArray bytes = process_.readAllStandardOutput();
    if (!bytes.isEmpty() && callbacks_.onStdout) callbacks_.onStdout({bytes.constData(), std::size_t(bytes.size())});
  }
  void readErr() {
    const QByteArray bytes = process_.readAllStandardError();
    if (!bytes.isEmpty() && callbacks_.onStderr) callbacks_.onStderr({bytes.constData(), std::size_t(bytes.size())});
  }

  platform::IScheduler& scheduler_;
  QProcess process_;
  Callbacks callbacks_;
  bool exited_ = false;
  std::optional<platform::TimerId> killTimer_;
};

}  // namespace

std::unique_ptr<ILiveInsertStreamProcess> makeQtLiveInsertStreamProcess(platform::IScheduler& scheduler) {
  return std::make_unique<QtStreamProcess>(scheduler);
}

}  // namespace parly::app
