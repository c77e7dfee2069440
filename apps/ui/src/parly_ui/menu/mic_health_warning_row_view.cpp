// The warning row is a circle-icon row with the warning's texts.
#include "parly_ui/menu/mic_health_warning_row_view.h"

namespace parly::ui {

MicHealthWarningRowView::MicHealthWarningRowView(const app::MicHealthWarning& warning, QWidget* parent)
    : CircleIconRowView(QStringLiteral("waveform.badge.exclamationmark"), QStringLiteral("Input warning"),
                        QString::fromStdString(warning.title), QString::fromStdString(warning.subtitle), parent) {}

}  // namespace parly::ui
