// Ctrl+Q quits from any of the application's windows. An application-wide event filter rather than
// a shortcut object, because the application may have no visible window to own one.
#pragma once

#include <QObject>
#include <functional>

namespace parly::ui {

class QuitShortcut : public QObject {
  Q_OBJECT

 public:
  // Installs itself on the application.
  explicit QuitShortcut(std::function<void()> quit, QObject* parent = nullptr);
  ~QuitShortcut() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void()> quit_;
};

}  // namespace parly::ui
