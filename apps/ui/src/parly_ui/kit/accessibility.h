// What assistive technology is told about the application's own widget classes where Qt's defaults
// say too little: a top-level window of ours is a frame (Qt reports a plain top-level QWidget as a
// bare client area, a "filler"), and a scroll area is a pane that the keyboard passes through.
#pragma once

class QAbstractScrollArea;
class QPushButton;
class QString;
class QWidget;

namespace parly::ui {

// Installs the application's accessibility factory once; every window of ours calls it.
void installAccessibleRoles();

// A scroll area of a form: out of the Tab chain (its controls are in it, and it scrolls to the one
// focused), its scroll bars named.
void makeKeyboardFriendly(QAbstractScrollArea* area);

// A flat push button (no frame of its own, so the style draws no focus either): a ring in the text
// colour while it has the keyboard focus.
void showFocusWhenFlat(QPushButton* button);

// A painted widget that shows a status ("Listening", the model's tick): a label named `text` for
// assistive technology. Called again when the status changes.
void setStatusText(QWidget* widget, const QString& text);

// A painted row that acts when clicked (a menu row in a window of its own): a push button for
// assistive technology, its Press action calling the widget's invokable `activate()`.
void markActivatableRow(QWidget* widget);

// Puts the Tab chain of `root`'s controls in the order its layouts show them (reading order),
// whatever order they were made in. Called again after a part of the window is rebuilt.
void settleTabOrder(QWidget* root);

}  // namespace parly::ui
