// What the permission assistant needs of the desktop, as small interfaces handed in when the
// assistant is set up: the system settings window locator, the pane opener, application
// activation notices, and a clock with repeating timers. Each has a Linux default.
#pragma once

#include <QRectF>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "parly_accordo/accordo_panel.h"

namespace parly::accordo {

// Where the system settings window is: its frame and the visible frame of the display holding
// most of it, both with the origin at the bottom left of the main display, y up.
struct SettingsWindowSnapshot {
  std::int32_t pid = 0;
  QRectF frame;
  QRectF visibleFrame;

  friend bool operator==(const SettingsWindowSnapshot&, const SettingsWindowSnapshot&) = default;
};

class SettingsWindowLocator {
 public:
  virtual ~SettingsWindowLocator() = default;
  // The system settings' main window while the system settings are the frontmost application.
  virtual std::optional<SettingsWindowSnapshot> frontmostWindow() = 0;
  virtual bool isSystemSettingsFrontmost() = 0;
};

class PaneOpener {
 public:
  virtual ~PaneOpener() = default;
  // Shows the system settings on the pane; whether that worked is not reported.
  virtual void open(AccordoPanel panel) = 0;
};

class ActivationNotices {
 public:
  using ObserverId = std::uint64_t;
  virtual ~ActivationNotices() = default;
  // `onActivated` runs on the main thread whenever another application becomes the active one.
  virtual ObserverId addObserver(std::function<void()> onActivated) = 0;
  // An unknown id is ignored.
  virtual void removeObserver(ObserverId id) = 0;
};

class AccordoClock {
 public:
  using TimerId = std::uint64_t;
  virtual ~AccordoClock() = default;
  // Seconds on a monotonic clock.
  virtual double mediaTime() const = 0;
  // Calls `tick` on the main thread every `interval` until stopped; 0 is never handed out.
  virtual TimerId startRepeating(std::chrono::milliseconds interval, std::function<void()> tick) = 0;
  // An unknown or stopped id is ignored.
  virtual void stop(TimerId id) = 0;
};

// This desktop has no system settings process to follow: never frontmost, no window.
class LinuxSettingsWindowLocator final : public SettingsWindowLocator {
 public:
  std::optional<SettingsWindowSnapshot> frontmostWindow() override { return std::nullopt; }
  bool isSystemSettingsFrontmost() override { return false; }
};

// This desktop has no privacy panes: opening one only writes a line to the log sink.
class LoggingPaneOpener final : public PaneOpener {
 public:
  using Sink = std::function<void(const QString& line)>;
  // Without a sink the line goes to Qt's informational log.
  explicit LoggingPaneOpener(Sink sink = {});
  void open(AccordoPanel panel) override;

 private:
  Sink sink_;
};

// No activation notices at all; the tracking timer alone keeps the guide in place.
class NoActivationNotices final : public ActivationNotices {
 public:
  ObserverId addObserver(std::function<void()>) override { return ++last_; }
  void removeObserver(ObserverId) override {}

 private:
  ObserverId last_ = 0;
};

// Qt timers on the main thread and a monotonic elapsed timer.
std::shared_ptr<AccordoClock> makeQtAccordoClock();

// The services of the assistant; a member left empty gets its Linux default.
struct AccordoServices {
  std::shared_ptr<SettingsWindowLocator> locator;
  std::shared_ptr<PaneOpener> paneOpener;
  std::shared_ptr<ActivationNotices> activations;
  std::shared_ptr<AccordoClock> clock;

  // The same set with every empty member filled with its Linux default.
  AccordoServices withDefaults() const;
};

}  // namespace parly::accordo
