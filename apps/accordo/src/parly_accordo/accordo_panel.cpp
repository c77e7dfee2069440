// Raw values, titles and addresses of the privacy panes.
#include "parly_accordo/accordo_panel.h"

#include <QHashFunctions>

namespace parly::accordo {

namespace {

constexpr std::array<AccordoPanel, 2> kAllCases{AccordoPanel::accessibility, AccordoPanel::screenRecording};

}  // namespace

std::optional<AccordoPanel> AccordoPanel::fromRawValue(QStringView rawValue) {
  for (AccordoPanel panel : kAllCases) {
    if (rawValue.compare(panel.rawValue(), Qt::CaseSensitive) == 0) return panel;
  }
  return std::nullopt;
}

std::span<const AccordoPanel> AccordoPanel::allCases() {
  return kAllCases;
}

QString AccordoPanel::rawValue() const {
  switch (value_) {
    case accessibility:
      return QStringLiteral("Privacy_Accessibility");
    case screenRecording:
      return QStringLiteral("Privacy_ScreenCapture");
  }
  return {};
}

QString AccordoPanel::title() const {
  switch (value_) {
    case accessibility:
      return QStringLiteral("Accessibility");
    case screenRecording:
      return QStringLiteral("Screen Recording");
  }
  return {};
}

QUrl AccordoPanel::settingsURL() const {
  return QUrl(QStringLiteral("x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?") + rawValue());
}

std::size_t qHash(AccordoPanel panel, std::size_t seed) noexcept {
  return ::qHash(panel.rawValue(), seed);
}

}  // namespace parly::accordo
