/*
 * Draws a small status panel whose rows are thrown away and built again for each load state it is
 * given. The constructor lays out a fixed header and an empty body, then draws the idle state;
 * from there setLoadState empties the body and the recorded texts together, and addLine fills
 * both, so rowTexts matches the rows on show. The panel loads nothing itself: its button only
 * calls the function it was given, and the rows change when setLoadState is next called.
 */
#include "parly_ui/settings/model_tier_status.h"
#include "parly_ui/kit/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "parly_ui/panels/tooltip.h"
#include "parly_ui/settings/controls.h"

namespace parly::ui {

namespace {
QLabel* secondary(const QString& text) {
  auto* l = new QLabel(text);
  l->setWordWrap(true);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, Theme::secondaryTextColor(p));
  l->setPalette(p);
  return l;
}
}  // namespace

ModelTierSettingsStatusView::ModelTierSettingsStatusView(std::function<void()> refresh, QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 2, 0, 2);
  column->setSpacing(8);
  auto* header = new QHBoxLayout;
  header->setSpacing(0);
  auto* title = new QLabel(QStringLiteral("Model Status"));
  title->setFixedWidth(200);
  header->addWidget(title);
  header->addStretch(1);
  refresh_ = symbolButton(QStringLiteral("arrow.clockwise"), this);
  refresh_->setFixedSize(24, 22);
  tooltip(refresh_, QStringLiteral("Refresh Model Status"), 1.0);
  // The function is called without a test, so it must not be empty.
  connect(refresh_, &QToolButton::clicked, this, [refresh = std::move(refresh)] { refresh(); });
  header->addWidget(refresh_);
  column->addLayout(header);
  auto* body = new QWidget(this);
  // The rows have a layout of their own, so clearing them cannot touch the header.
  body_ = new QVBoxLayout(body);
  body_->setContentsMargins(0, 0, 0, 0);
  body_->setSpacing(8);
  column->addWidget(body);
  setLoadState(app::ModelTierSettingsStatusLoadState::idle());
}

void ModelTierSettingsStatusView::addLine(const QString& label, const QString& value, bool spinner) {
  auto* row = new QHBoxLayout;
  row->setSpacing(spinner ? 8 : 0);
  auto* l = new QLabel(label);
  l->setFixedWidth(200);
  row->addWidget(l, 0, spinner ? Qt::AlignVCenter : Qt::AlignTop);
  if (spinner) {
    auto* busy = new QProgressBar;
    // A range of 0 to 0 makes the bar show endless activity instead of a percentage.
    busy->setRange(0, 0);
    busy->setFixedSize(16, 8);
    busy->setTextVisible(false);
    row->addWidget(busy);
  }
  row->addWidget(secondary(value), 1);
  body_->addLayout(row);
  // With the spinner, "Status" and "Checking..." are recorded as "Status" and "(spinner)
  // Checking...", which lets rowTexts tell the two forms apart.
  texts_.emplace_back(label, spinner ? QStringLiteral("(spinner) ") + value : value);
}

void ModelTierSettingsStatusView::setLoadState(const app::ModelTierSettingsStatusLoadState& state) {
  // Each row is a nested layout, and a layout does not delete the widgets it places, so these are
  // deleted one by one before the row itself. For such a row item->widget() is null, and deleting
  // null does nothing.
  while (auto* item = body_->takeAt(0)) {
    if (auto* layout = item->layout()) {
      while (auto* inner = layout->takeAt(0)) {
        delete inner->widget();
        delete inner;
      }
    }
    delete item->widget();
    delete item;
  }
  texts_.clear();
  using Kind = app::ModelTierSettingsStatusLoadState::Kind;
  switch (state.kind) {
    case Kind::idle:
      addLine(QStringLiteral("Status"), QStringLiteral("Not checked"));
      break;
    case Kind::loading:
      addLine(QStringLiteral("Status"), QStringLiteral("Checking..."), true);
      break;
    case Kind::failed:
      addLine(QStringLiteral("Status"), QString::fromStdString(state.failure));
      break;
    case Kind::loaded: {
      // A loaded state must carry a status; it is read here without a test.
      const auto& s = *state.status;
      addLine(QStringLiteral("Active"), QString::fromStdString(s.activeText()));
      addLine(QStringLiteral("Planned"), QString::fromStdString(s.plannedText()));
      addLine(QStringLiteral("Cached"), QString::fromStdString(s.cachedTiersText()));
      addLine(QStringLiteral("Download"), QString::fromStdString(s.downloadText()), s.showsDownloadSpinner());
      addLine(QStringLiteral("Fallback"), QString::fromStdString(s.fallbackText()));
      // This row appears only when there is a text for it, so a loaded state shows five or six
      // rows.
      if (auto pressure = s.pressureDowngradeText())
        addLine(QStringLiteral("Pressure"), QString::fromStdString(*pressure));
      break;
    }
  }
}

std::vector<std::pair<QString, QString>> ModelTierSettingsStatusView::rowTexts() const {
  return texts_;
}

}  // namespace parly::ui
