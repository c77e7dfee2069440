// Scripted stand-ins for the assistant's desktop services: a settings-window locator that answers
// what the test sets, activation notices sent by hand, and a pane opener that records its panes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "parly_accordo/accordo_platform.h"

namespace parly::accordo {

class FakeSettingsWindowLocator final : public SettingsWindowLocator {
 public:
  std::optional<SettingsWindowSnapshot> frontmostWindow() override {
    ++calls;
    return snapshot;
  }
  bool isSystemSettingsFrontmost() override { return snapshot.has_value(); }

  std::optional<SettingsWindowSnapshot> snapshot;
  int calls = 0;
};

// Activation notices a test sends by hand.
class FakeActivationNotices final : public ActivationNotices {
 public:
  ObserverId addObserver(std::function<void()> onActivated) override {
    observers_.emplace(++last_, std::move(onActivated));
    return last_;
  }
  void removeObserver(ObserverId id) override { observers_.erase(id); }

  void activate() {
    const auto observers = observers_;
    for (const auto& [id, observer] : observers) observer();
  }
  std::size_t observerCount() const { return observers_.size(); }

 private:
  ObserverId last_ = 0;
  std::map<ObserverId, std::function<void()>> observers_;
};

// Remembers the panes it was asked to open.
class RecordingPaneOpener final : public PaneOpener {
 public:
  void open(AccordoPanel panel) override { opened.push_back(panel); }
  std::vector<AccordoPanel> opened;
};

}  // namespace parly::accordo
