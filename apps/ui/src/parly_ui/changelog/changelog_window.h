// The "What's New" window shown after an update: the new version's release notes (plain text,
// selectable) and a checkbox that turns the window off for later updates. The controller builds the
// window; its owner shows it and drops the controller in `onDismiss`.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>

class QCheckBox;

namespace parly::ui {

// The notes as shown: lines trimmed of blanks and apostrophes, empty lines and the internal
// "[models_updated]" marker left out, the rest joined by line feeds.
std::string stripInternalMarkers(const std::string& notes);

// How the checkbox reaches the "show changelog after update" setting.
struct ChangelogSetting {
  std::function<bool()> load;
  std::function<void(bool)> store;
};

class ChangelogWindowController {
 public:
  ChangelogWindowController(std::string version, std::string releaseNotes, ChangelogSetting setting,
                            std::function<void()> onDismiss = {});
  ~ChangelogWindowController();
  ChangelogWindowController(const ChangelogWindowController&) = delete;
  ChangelogWindowController& operator=(const ChangelogWindowController&) = delete;

  // The window while it exists; empty once it has closed.
  QWidget* window() const { return window_; }
  QCheckBox* showAfterUpdateCheckBox() const;

  // The window's closing notice: forgets the window, then calls `onDismiss` once.
  void windowWillClose();

 private:
  QPointer<QWidget> window_;
  std::function<void()> onDismiss_;
};

}  // namespace parly::ui
