// The menu row of a microphone health warning: the warning's title above its one-line subtitle,
// beside a neutral circle with the input-warning symbol.
#pragma once

#include "parly_app/mic_health/mic_health.h"
#include "parly_ui/menu/item_views.h"

namespace parly::ui {

class MicHealthWarningRowView : public CircleIconRowView {
  Q_OBJECT

 public:
  explicit MicHealthWarningRowView(const app::MicHealthWarning& warning, QWidget* parent = nullptr);
};

}  // namespace parly::ui
