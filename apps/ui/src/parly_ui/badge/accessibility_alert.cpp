// The Accessibility alert.
#include "parly_ui/badge/accessibility_alert.h"

namespace parly::ui {

// The caller owns the box even when it has a parent, so it must release the box before that parent
// is destroyed, or both would delete it.
std::unique_ptr<QMessageBox> makeAccessibilityAlert(QWidget* parent) {
  auto box = std::make_unique<QMessageBox>(parent);
  box->setIcon(QMessageBox::Warning);
  box->setText(QString::fromUtf8(kAccessibilityAlertMessage));
  box->setInformativeText(QString::fromUtf8(kAccessibilityAlertInformative));
  box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  return box;
}

void showAccessibilityAlert(QWidget* parent) {
  auto box = makeAccessibilityAlert(parent);
  // Runs a nested event loop, so other events are handled before this returns.
  box->exec();
}

}  // namespace parly::ui
