// SIGTERM and SIGINT as ordinary main-thread events: the handler only writes the signal number into
// a socket pair, and a socket notifier on the main thread reads it and calls the owner. The
// dispositions are handlers, never "ignore" (an ignored disposition would survive exec into every
// child), and no signal is blocked.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QSocketNotifier;

namespace parly::app {

class SignalPipe : public QObject {
  Q_OBJECT

 public:
  // One per process: a second instance's install fails.
  explicit SignalPipe(std::function<void(int signal, const std::string& name)> onSignal, QObject* parent = nullptr);
  ~SignalPipe() override;

  // Installs the handler for the signal; false when the pipe could not be made or sigaction failed.
  bool install(int signal, std::string name);

 private:
  void drain();

  std::function<void(int, const std::string&)> onSignal_;
  int readFd_ = -1;
  int writeFd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  std::vector<std::pair<int, std::string>> names_;
};

}  // namespace parly::app
