// What the live dictation needs from the desktop and from its child programs, each behind a small
// interface so the session logic runs the same against the real desktop and against test fakes:
// the focused field (captured, edited, restored) and the long-running stream child. The badge and
// the user-input monitor are the badge coordinator's, over the desktop's own interfaces.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace parly::platform {
class IScheduler;
}

namespace parly::app {

class InsertionAdapter;

// Captures the field that has the keyboard focus now (at the start of a dictation and at resume);
// an adapter types by keys when no text element could be found; nothing only where there is no
// desktop at all.
class ILiveInsertFieldCapture {
 public:
  virtual ~ILiveInsertFieldCapture() = default;
  // `sessionID` leads the capture's own log lines.
  virtual std::unique_ptr<InsertionAdapter> capture(const std::string& sessionID) = 0;
};

// The running `transcribe stream --jsonl` child. Callbacks arrive on the main thread; `onExit`
// comes once, after the last output chunk.
class ILiveInsertStreamProcess {
 public:
  struct Callbacks {
    std::function<void(std::string_view)> onStdout;
    std::function<void(std::string_view)> onStderr;
    std::function<void(int status)> onExit;
  };
  virtual ~ILiveInsertStreamProcess() = default;
  // False with `error` set when the program could not be started.
  virtual bool start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment, Callbacks callbacks,
                     std::string& error) = 0;
  virtual bool isRunning() const = 0;
  // SIGTERM, then SIGKILL after a grace when it is still running.
  virtual void terminate() = 0;
};

using LiveInsertStreamProcessFactory = std::function<std::unique_ptr<ILiveInsertStreamProcess>()>;

// The real stream child (QProcess); its SIGKILL after the grace runs on `scheduler`.
std::unique_ptr<ILiveInsertStreamProcess> makeQtLiveInsertStreamProcess(platform::IScheduler& scheduler);

}  // namespace parly::app
