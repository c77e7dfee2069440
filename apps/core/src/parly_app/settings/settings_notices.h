// The settings' change notices: a process-wide list of observer callbacks. A notice is delivered
// synchronously on the thread that posts it, never queued, so a component that masks the notices
// of its own writes with a flag set around the call sees them while the flag is still set. An
// observer that must run on the main thread hops there itself.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace parly::app {

enum class SettingsNotice {
  // Shortcut entries, or the routing of the entry "insert", changed.
  parlyTranscriptionShortcutsChanged,
  // A setting the server's start depends on changed (quality, pace, final recompute, calibration).
  parlyEngineConfigChanged,
};

std::string_view rawValue(SettingsNotice notice);

class SettingsNotificationCenter {
 public:
  using ObserverId = std::uint64_t;

  static SettingsNotificationCenter& shared();

  ObserverId addObserver(SettingsNotice notice, std::function<void()> callback);
  // After this returns the callback is not called again, except by a post already running on
  // another thread.
  void removeObserver(ObserverId id);
  // Calls every observer of the notice, in the order they were added, on this thread. Observers
  // may post, add or remove observers and call the settings store.
  void post(SettingsNotice notice);

 private:
  struct Observer {
    ObserverId id;
    SettingsNotice notice;
    std::function<void()> callback;
  };
  std::mutex mutex_;
  std::vector<Observer> observers_;
  ObserverId nextId_ = 1;
};

// Removes its observer when dropped.
class ScopedSettingsObserver {
 public:
  ScopedSettingsObserver(SettingsNotificationCenter& center, SettingsNotice notice, std::function<void()> callback)
      : center_(&center), id_(center.addObserver(notice, std::move(callback))) {}
  ~ScopedSettingsObserver() { center_->removeObserver(id_); }
  ScopedSettingsObserver(const ScopedSettingsObserver&) = delete;
  ScopedSettingsObserver& operator=(const ScopedSettingsObserver&) = delete;

 private:
  SettingsNotificationCenter* center_;
  SettingsNotificationCenter::ObserverId id_;
};

}  // namespace parly::app
