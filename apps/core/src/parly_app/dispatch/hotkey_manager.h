// The one place every shortcut press arrives: filtered (just recorded, debounced, server not
// ready, a client command still running, unknown entry) and routed either to the live dictation or
// to a standard recording run through the client (`transcribe start --background`, then
// `transcribe stop <entry id>`, whose stop actions the daemon runs). Keeps the shortcut registry and
// the hot-key suppressor in step with the settings. All on the main thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "common/error.h"
#include "parly_app/dispatch/live_dictation.h"
#include "parly_app/live_insert/dictation_notice.h"
#include "parly_app/live_insert/transcription_capture_state.h"
#include "parly_app/settings/app_config.h"
#include "parly_app/settings/settings_notices.h"
#include "parly_platform/clock.h"
#include "parly_platform/hotkeys/global_hotkeys.h"
#include "parly_platform/hotkeys/raw_key_events.h"
#include "parly_platform/hotkeys/shortcut_registry.h"

namespace parly::app {

class FileLogWriter;
class HotkeyEventSuppressor;

struct HotkeyManagerServices {
  platform::IShortcutRegistry* registry = nullptr;
  platform::IGlobalHotkeys* globalHotkeys = nullptr;
  platform::IRawKeyEvents* rawKeys = nullptr;
  platform::IClock* clock = nullptr;
  platform::IScheduler* scheduler = nullptr;
  // Unset: a live-insert controller with the application's own services.
  std::unique_ptr<ILiveDictation> liveDictation;
  std::shared_ptr<FileLogWriter> cliLog;
  // The settings, read under the store's lock; unset: the shared store.
  std::function<ParlyAppConfig()> loadConfig;
  // Writes the client configuration; unset: the application's writer.
  std::function<std::expected<std::filesystem::path, common::Error>(const ParlyAppConfig&)> writeClientConfig;
  SettingsNotificationCenter* notices = nullptr;
  // Shows why a start or stop command failed (an action that cannot run, a recording nothing could
  // be transcribed from, a transcript left on the clipboard); unset: only the log line.
  std::function<void(const DictationNotice&)> showNotice;
};

class HotkeyManager {
 public:
  HotkeyManager(ParlyAppConfig config, HotkeyManagerServices services);
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  std::function<void(bool)> onStateChange;
  std::function<void(TranscriptionCaptureState)> onCaptureStateChange;
  std::function<void()> onAutomaticCaptureFeedback;

  void setAvailable(bool available);
  void reset();

  // The arguments that start a standard recording for an entry.
  static std::vector<std::string> startArgs(const TranscriptionShortcutEntry& entry);

  // Read-only views.
  bool isRecording() const { return isRecording_; }
  bool commandInFlight() const { return commandInFlight_; }
  ILiveDictation& liveDictation() { return *liveInsertController_; }
  const std::vector<TranscriptionShortcutEntry>& entries() const { return entries_; }
  // The same path as a press (tests and the suppressor).
  void handleShortcut(const std::string& entryID);

 private:
  using Life = QPointer<const QObject>;
  void reloadEntries(const ParlyAppConfig& config);
  void handleLiveInsertShortcut(const TranscriptionShortcutEntry& entry, std::chrono::steady_clock::time_point at);
  void runParly(std::vector<std::string> args, bool nextRecordingState, const TranscriptionShortcutEntry& entry);
  std::optional<std::filesystem::path> appRuntimeDirectory();
  void stopDaemonIfNeeded();
  // `kind`: what the client's exit status names (`general` when it named nothing or crashed).
  void showCommandFailure(common::ErrorKind kind, const std::string& errorOutput, bool stop);
  void resetRecordingState();
  void log(const std::string& line) const;

  HotkeyManagerServices services_;
  // What every callback holds (as a Life); reset first when the manager goes.
  std::optional<QObject> life_{std::in_place};
  ParlyAppConfig config_;
  std::vector<TranscriptionShortcutEntry> entries_;
  std::optional<TranscriptionShortcutEntry> activeEntry_;
  std::vector<std::string> registeredNames_;
  std::optional<SettingsNotificationCenter::ObserverId> observer_;
  bool isAvailable_ = false;
  bool isRecording_ = false;
  bool commandInFlight_ = false;
  bool daemonTouched_ = false;
  std::map<std::string, std::chrono::steady_clock::time_point> lastShortcutHandledAt_;
  std::unique_ptr<ILiveDictation> liveInsertController_;
  std::unique_ptr<HotkeyEventSuppressor> hotkeySuppressor_;
};

}  // namespace parly::app
