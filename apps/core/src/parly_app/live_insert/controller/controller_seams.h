// What the live dictation needs from the desktop and from its child programs, each behind a small
// interface so the session logic runs the same against the real desktop and against test fakes:
// the focused field (captured, edited, restored), the caret badge, the user-input monitor and the
// long-running stream child.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The floating microphone badge. Placement (caret or window anchor) is the badge's own business.
class CaretBadge {
 public:
  virtual ~CaretBadge() = default;
  virtual void showAtCurrentCaret() = 0;
  virtual void dismiss() = 0;
};

// A badge that shows nothing.
class NoCaretBadge final : public CaretBadge {
 public:
  void showAtCurrentCaret() override {}
  void dismiss() override {}
};

enum class LiveInsertUserInput { keyDown, mouseDown, mouseDragged };

// Watches the user's own keys and clicks while it exists.
class ILiveInsertInputMonitor {
 public:
  virtual ~ILiveInsertInputMonitor() = default;
};

struct LiveInsertInputMonitorCallbacks {
  // True when a key event (key code, Carbon modifier bits) is one of the shortcuts' own.
  std::function<bool(std::int64_t keyCode, std::int64_t modifiers)> ignoreKey;
  std::function<void(LiveInsertUserInput)> onInput;
};

using LiveInsertInputMonitorFactory =
    std::function<std::unique_ptr<ILiveInsertInputMonitor>(LiveInsertInputMonitorCallbacks)>;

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

}  // namespace parly::app
