// The focused field of the desktop behind the controller's capture seam: the text insertion's
// adapter (focused text over the accessibility bus, or synthetic keys), captured per session, on
// given desktop services or on this session's own desktop.
#pragma once

#include <memory>

#include "parly_app/insertion/badge_anchor.h"
#include "parly_app/insertion/insertion_adapter.h"
#include "parly_app/live_insert/controller/controller_seams.h"

namespace parly::app {

class InsertionAdapterFieldCapture final : public ILiveInsertFieldCapture {
 public:
  // The log and the desktop services outlive the capture and every adapter it gives.
  InsertionAdapterFieldCapture(std::shared_ptr<FileLogWriter> log, InsertionDesktop desktop)
      : log_(std::move(log)), desktop_(desktop) {}
  std::unique_ptr<InsertionAdapter> capture(const std::string& sessionID) override {
    return InsertionAdapter::capture(*log_, desktop_, sessionID);
  }

 private:
  std::shared_ptr<FileLogWriter> log_;
  InsertionDesktop desktop_;
};

// This session's desktop (AT-SPI with XTest and EWMH on X11, with the virtual keyboard and the
// toplevel list on Wayland), opened at the first capture so that a controller
// that never dictates never touches the display or the accessibility bus.
class DesktopFieldCapture final : public ILiveInsertFieldCapture {
 public:
  explicit DesktopFieldCapture(std::shared_ptr<FileLogWriter> log);
  ~DesktopFieldCapture() override;
  std::unique_ptr<InsertionAdapter> capture(const std::string& sessionID) override;
  // The same desktop as the badge's placement reads it, with the given screens and this process.
  BadgeDesktop badgeDesktop(std::vector<ScreenInfo> screens);
  // Told of every synthetic key event sent, so our own keys can be told from the user's.
  void setKeyEventObserver(platform::IKeySynth::KeyEventObserver observer);

 private:
  struct Desktop;
  void open();
  std::shared_ptr<FileLogWriter> log_;
  std::unique_ptr<Desktop> desktop_;
  platform::IKeySynth::KeyEventObserver observer_;
};

}  // namespace parly::app
