// The privacy panes the permission assistant can guide the user to, with the texts the guide shows
// and the address that opens each pane in the system settings.
#pragma once

#include <QString>
#include <QStringView>
#include <QUrl>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>

namespace parly::accordo {

class AccordoPanel {
 public:
  enum Value { accessibility, screenRecording };

  constexpr AccordoPanel(Value value) : value_(value) {}  // NOLINT: a case converts like an enumeration

  // The pane of a raw value; matches exactly (letter case included), anything else gives none.
  static std::optional<AccordoPanel> fromRawValue(QStringView rawValue);
  // Every pane, in a fixed order.
  static std::span<const AccordoPanel> allCases();

  constexpr Value value() const { return value_; }
  QString rawValue() const;
  // The pane's name as the guide's instruction shows it.
  QString title() const;
  // The address that shows the system settings on this pane.
  QUrl settingsURL() const;

  friend constexpr bool operator==(AccordoPanel, AccordoPanel) = default;

 private:
  Value value_;
};

std::size_t qHash(AccordoPanel panel, std::size_t seed = 0) noexcept;

}  // namespace parly::accordo

template <>
struct std::hash<parly::accordo::AccordoPanel> {
  std::size_t operator()(parly::accordo::AccordoPanel panel) const noexcept {
    return std::hash<QString>{}(panel.rawValue());
  }
};
