/*
 * Builds the settings page with the application's name, version and links, and paints its icon
 * under a highlight that moves with the pointer. A pointer move sets a target offset, an animation
 * walks the drawn offset towards it, and painting turns the drawn offset into the highlight's
 * place. The page is laid out once, in the constructor, and its buttons act through the opener and
 * the acknowledgements lookup held in services_. Both get a default before any button is
 * connected, so the click handlers use them without a check.
 */
#include "parly_ui/settings/about_tab.h"
#include "parly_ui/kit/theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadialGradient>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>

#include "parly_app/diagnostics/feedback.h"
#include "parly_app/shell/app_build_info.h"
#include "parly_app/shell/app_paths.h"
#include "parly_ui/kit/symbols.h"
#include "parly_ui/settings/controls.h"

namespace parly::ui {

namespace {
constexpr const char* kRightsLine = "\u00A9 Parly Labs. Dictation that stays on your machine.";

}  // namespace

// Icon -----------------------------------------------------------------------------------------------

AboutAppIcon::AboutAppIcon(QWidget* parent) : QWidget(parent), icon_(QApplication::windowIcon()) {
  setMouseTracking(true);  // hover anywhere over the frame
  animation_ = new QVariantAnimation(this);
  animation_->setDuration(250);
  animation_->setEasingCurve(QEasingCurve::OutCubic);
  // Painting reads drawn_ alone, so each animation value has to be stored there before the repaint
  // is requested; parallax_ already holds the final target.
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    drawn_ = v.toPointF();
    update();
  });
}

// Measures the pointer from the centre in half sizes, limits each axis to -1...1 and scales it by
// kParallaxRange. In a 96 by 96 view the point (72, 48) gives (24 / 48, 0), so the offset is (7,
// 0); a point past the right edge stays at 14. A half size of 1 or less is not divided by, which
// keeps an empty view from dividing by zero.
QPointF AboutAppIcon::parallaxFor(QPointF location, QSizeF size) {
  const double hw = size.width() * 0.5;
  const double hh = size.height() * 0.5;
  double nx = location.x() - hw;
  double ny = location.y() - hh;
  if (hw > 1) nx /= hw;
  if (hh > 1) ny /= hh;
  return {std::clamp(nx, -1.0, 1.0) * kParallaxRange, std::clamp(ny, -1.0, 1.0) * kParallaxRange};
}

void AboutAppIcon::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Stopped first, as a running animation would write its next value over the resting offset.
  animation_->stop();
  parallax_ = drawn_ = kRestingParallax;  // without animation
  update();
}

void AboutAppIcon::mouseMoveEvent(QMouseEvent* event) {
  parallax_ = parallaxFor(event->position(), QSizeF(size()));
  animation_->stop();
  // Starting from what is on screen, not from the previous target, keeps the highlight from
  // jumping when the pointer moves again before the 250 ms are over.
  animation_->setStartValue(drawn_);
  animation_->setEndValue(parallax_);
  animation_->start();
}

void AboutAppIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF frame(rect());
  if (icon_.isNull()) {
    if (auto image = renderSymbol(QStringLiteral("sparkle"), std::min(width(), height()) * 0.75, SymbolWeight::regular,
                                  QColor::fromRgbF(1.0f, 0.15f, 0.6f, 1.0f), devicePixelRatioF())) {
      // The image is measured in device pixels; dividing by its ratio gives the logical size the
      // painter works in. At a ratio of 2, an image 144 pixels wide is drawn 72 wide about the
      // centre.
      const QSizeF s = QSizeF(image->size()) / image->devicePixelRatio();
      painter.drawImage(QRectF(frame.center() - QPointF(s.width() / 2, s.height() / 2), s), *image);
    }
    return;
  }
  painter.drawPixmap(rect(), icon_.pixmap(size(), devicePixelRatioF()));
  // The glare: a soft highlight placed by the normalised offset, clipped to the icon's shape.
  const QPointF n(drawn_.x() / kParallaxRange, drawn_.y() / kParallaxRange);
  // At the resting offset (6, -6) in a 96 by 96 frame this is 6 / 14 * 48, about 20.6, right of
  // the centre and as far above it.
  const QPointF centre = frame.center() + QPointF(n.x() * frame.width() * 0.5, n.y() * frame.height() * 0.5);
  QRadialGradient glare(centre, frame.width() * 0.6);
  glare.setColorAt(0, QColor(255, 255, 255, 90));
  glare.setColorAt(1, QColor(255, 255, 255, 0));
  QImage mask =
      icon_.pixmap(size(), devicePixelRatioF()).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter mp(&mask);
  // SourceIn replaces the icon's colours with the glare but keeps the icon's alpha as a factor, so
  // nothing is painted where the icon is transparent.
  mp.setCompositionMode(QPainter::CompositionMode_SourceIn);
  mp.scale(mask.devicePixelRatio(), mask.devicePixelRatio());
  mp.fillRect(frame, glare);
  mp.end();
  painter.drawImage(rect(), mask);
}

// Tab ------------------------------------------------------------------------------------------------

std::optional<std::string> AboutTab::websiteURL() {
  return app::AppBuildInfo::value("ParlyWebsiteURL");
}

// Absent when there is no website address. Trailing slashes are all removed first, so exactly one
// stands before "changelog" however the address ends.
std::optional<std::string> AboutTab::changelogURL() {
  auto base = websiteURL();
  if (!base) return std::nullopt;
  while (!base->empty() && base->back() == '/') base->pop_back();
  return *base + "/changelog";
}

AboutTab::AboutTab(Services services, QWidget* parent) : QWidget(parent), services_(std::move(services)) {
  // The opener is held as a plain pointer and not owned: one passed in must live as long as the
  // tab's buttons can be clicked.
  if (!services_.opener) services_.opener = &app::desktopUrlOpener();
  if (!services_.acknowledgements) {
    // The search runs at each call, not here, so it sees the files as they are at the click. The
    // place beside the executable wins over the shared directory.
    services_.acknowledgements = []() -> std::optional<std::filesystem::path> {
      const auto dir = app::AppPaths::executableDirectory();
      for (const auto& candidate :
           {dir / "Acknowledgements.txt", dir / ".." / "share" / "parly" / "Acknowledgements.txt"}) {
        // The overload with an error code treats a path that cannot be examined as no file, where
        // the other one would throw.
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
      }
      return std::nullopt;
    };
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(20, 24, 20, 4);
  header->setSpacing(20);
  header->addStretch(1);
  icon_ = new AboutAppIcon(this);
  icon_->setFixedSize(96, 96);
  header->addWidget(icon_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(6);
  auto* name = new QLabel(QStringLiteral("Parly"));
  QFont nf = name->font();
  nf.setPointSizeF(Theme::points(22));
  nf.setWeight(QFont::DemiBold);
  name->setFont(nf);
  version_ = new QLabel;
  QFont vf = version_->font();
  vf.setPointSizeF(Theme::points(13));
  version_->setFont(vf);
  texts->addWidget(name);
  texts->addWidget(version_);
  texts->addWidget(settingsCaption(QString::fromUtf8(kRightsLine)));
  header->addLayout(texts);
  header->addStretch(1);
  column->addLayout(header);

  auto* form = new GroupedForm(this);
  // Only a build that names a feedback address offers to write to it.
  if (app::AppBuildInfo::value("ParlyFeedbackURL")) {
    auto* feedback = form->addSection(QStringLiteral("Feedback"));
    auto* send = new QPushButton(QStringLiteral("Send &Feedback\u2026"));
    // The object name leaves out the mnemonic's ampersand, so button() finds the button by its
    // plain title, ellipsis character included.
    send->setObjectName(QStringLiteral("Send Feedback\u2026"));
    connect(send, &QPushButton::clicked, this, [this] { app::Feedback::openMail(*services_.opener); });
    feedback->addWidget(send, 0, Qt::AlignLeft);
    feedback->addWidget(settingsCaption(QStringLiteral("Attach logs only when you choose to, no telemetry is sent.")));
  }
  auto* ack = form->addSection(QStringLiteral("Acknowledgements"));
  auto* view = new QPushButton(QStringLiteral("View &Acknowledgements\u2026"));
  view->setObjectName(QStringLiteral("View Acknowledgements\u2026"));
  connect(view, &QPushButton::clicked, this, [this] { openAcknowledgements(); });
  ack->addWidget(view, 0, Qt::AlignLeft);
  ack->addWidget(settingsCaption(QStringLiteral("Open-source components included in Parly.")));
  form->finish();
  column->addWidget(form, 1);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(20, 12, 20, 16);
  // A build without a website address shows neither link.
  auto link = [this, footer](const QString& title, const QString& label, const std::optional<std::string>& address) {
    if (!address) return;
    auto* b = new QPushButton(label);
    b->setObjectName(title);
    QFont f = b->font();
    f.setPointSizeF(Theme::points(13));
    b->setFont(f);
    b->setFixedSize(100, 32);
    parlyGlassButtonStyle(b, false);
    // The address is copied into the handler, because the parameter refers to a temporary that is
    // gone once link() returns.
    connect(b, &QPushButton::clicked, this, [this, url = *address] { services_.opener->open(url); });
    footer->addWidget(b);
  };
  link(QStringLiteral("Website"), QStringLiteral("&Website"), websiteURL());
  footer->addStretch(1);
  link(QStringLiteral("Changelog"), QStringLiteral("&Changelog"), changelogURL());
  column->addLayout(footer);
  refresh();
}

// Looks up by object name, not by the text shown. Null when this build did not create the button,
// such as the feedback one without a feedback address.
QPushButton* AboutTab::button(const QString& title) const {
  return findChild<QPushButton*>(title);
}

void AboutTab::refresh() {
  // Any channel other than "production" is marked, so the label then ends in " (dev)".
  const std::string suffix = app::AppBuildInfo::releaseChannel() == "production" ? "" : " (dev)";
  version_->setText(QString::fromStdString("Version " + app::AppBuildInfo::version() + suffix));
}

void AboutTab::openAcknowledgements() {
  const auto file = services_.acknowledgements();
  // With no file found the click does nothing.
  if (!file) return;
  services_.opener->open(QUrl::fromLocalFile(QString::fromStdString(file->string())).toString().toStdString());
}

}  // namespace parly::ui
