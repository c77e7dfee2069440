// Palettes the widget tests switch between: ordinary and high-contrast light and dark ones.
#pragma once

#include <QPalette>

namespace parly::ui::testing {

// Gives Window and Base one colour and WindowText and Text another, so plain surfaces and entry
// fields match, while Highlight is the same blue in each palette built here. The four named
// palettes differ just in the two colours they pass; other roles keep QPalette's defaults.
inline QPalette paletteWithWindow(const QColor& window, const QColor& text) {
  QPalette palette;
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Base, window);
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
  return palette;
}

inline QPalette lightPalette() {
  return paletteWithWindow(QColor(236, 236, 236), Qt::black);
}
inline QPalette darkPalette() {
  return paletteWithWindow(QColor(40, 40, 40), Qt::white);
}
inline QPalette highContrastLightPalette() {
  return paletteWithWindow(Qt::white, Qt::black);
}
inline QPalette highContrastDarkPalette() {
  return paletteWithWindow(Qt::black, Qt::white);
}

}  // namespace parly::ui::testing
