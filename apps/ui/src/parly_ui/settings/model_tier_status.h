// The Debug tab's read-only model status block: a header with a refresh button, then "Not
// checked", a spinner with "Checking...", the failure text, or the loaded rows (active, planned,
// cached, download, fallback and, when memory pressure holds the machine on Balanced, pressure).
#pragma once

#include <QWidget>
#include <functional>

#include "parly_app/settings_window/model_tier_status.h"

class QToolButton;
class QVBoxLayout;

namespace parly::ui {

class ModelTierSettingsStatusView : public QWidget {
  Q_OBJECT
 public:
  ModelTierSettingsStatusView(std::function<void()> refresh, QWidget* parent = nullptr);
  void setLoadState(const app::ModelTierSettingsStatusLoadState& state);
  QToolButton* refreshButton() const { return refresh_; }
  // The rows below the header as (label, value) texts; a spinner shows as "(spinner)".
  std::vector<std::pair<QString, QString>> rowTexts() const;

 private:
  void addLine(const QString& label, const QString& value, bool spinner = false);

  QToolButton* refresh_;
  QVBoxLayout* body_;
  std::vector<std::pair<QString, QString>> texts_;
};

}  // namespace parly::ui
