// Hosts one content widget (the engine switch) in a menu row, filling the host. Trays take no
// keyboard focus into their menus, so the host has nothing to do when it is shown.
#pragma once

#include <QHBoxLayout>
#include <QWidget>

namespace parly::ui {

template <typename Content>
class MenuHostingView : public QWidget {
 public:
  // Takes ownership of `rootView`.
  explicit MenuHostingView(Content* rootView, QWidget* parent = nullptr) : QWidget(parent), root_(rootView) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(root_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

  Content* rootView() const { return root_; }

 private:
  Content* root_;
};

}  // namespace parly::ui
