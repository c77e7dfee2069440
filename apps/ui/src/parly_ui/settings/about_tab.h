// The About tab: the application icon under a glare that follows the pointer, the name and
// version with the rights line, feedback, acknowledgements, and the website and changelog links.
#pragma once

#include <QPointF>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>

#include "parly_app/diagnostics/url_opener.h"

class QLabel;
class QPushButton;
class QVariantAnimation;

namespace parly::ui {

// The icon drawn through a moving highlight; the pink "sparkle" symbol when there is no icon.
class AboutAppIcon : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kParallaxRange = 14;
  static constexpr QPointF kRestingParallax{6, -6};

  explicit AboutAppIcon(QWidget* parent = nullptr);
  // The target offset (the drawn one eases towards it over 0.25 s).
  QPointF parallax() const { return parallax_; }
  bool hasIcon() const { return !icon_.isNull(); }
  // The offset for a pointer at `location` in a view of `size`. Pure.
  static QPointF parallaxFor(QPointF location, QSizeF size);

 protected:
  void showEvent(QShowEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QIcon icon_;
  QPointF parallax_;
  QPointF drawn_;
  QVariantAnimation* animation_;
};

class AboutTab : public QWidget {
  Q_OBJECT
 public:
  struct Services {
    app::IUrlOpener* opener = nullptr;  // the desktop opener when null
    // The acknowledgements installed with the application, if any.
    std::function<std::optional<std::filesystem::path>()> acknowledgements;
  };
  explicit AboutTab(QWidget* parent = nullptr) : AboutTab(Services{}, parent) {}
  explicit AboutTab(Services services, QWidget* parent = nullptr);
  void refresh();

  AboutAppIcon* icon() const { return icon_; }
  QLabel* versionLabel() const { return version_; }
  QPushButton* button(const QString& title) const;
  void openAcknowledgements();

  // The product's website and its changelog page: build facts, placeholders until supplied.
  static std::string websiteURL();
  static std::string changelogURL();

 private:
  Services services_;
  AboutAppIcon* icon_;
  QLabel* version_;
};

}  // namespace parly::ui
