// A window of at least 460 by 480 in the session's colours: header, scrolling notes, and a footer
// with the checkbox and "Close"; Esc and Ctrl+W close it.
// The setting is read when the window is shown and written on every change of the checkbox.
#include "parly_ui/changelog/changelog_window.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QShortcut>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <string_view>

#include "parly_ui/kit/accessibility.h"
#include "parly_ui/kit/theme.h"
#include "parly_ui/panels/window_centring.h"

namespace parly::ui {
namespace {

// Builds the window that shows the release notes and ties its life to a controller. The notes pass
// through stripInternalMarkers and trimLine into a read-only text box. On show the window loads
// the checkbox's state, and later changes go to the setting's store function. The Close button,
// the shortcuts and the title bar end in closeEvent, which calls the controller's windowWillClose;
// that schedules the window's deletion and then tells the owner, who may destroy the controller
// there.
constexpr const char* kCheckBoxName = "showAfterUpdate";

// Blanks go first, then apostrophes, one pass each: " 'Fixed it' " gives "Fixed it", while blanks
// just inside the apostrophes stay. A line of only blanks or only apostrophes gives an empty
// string.
std::string trimLine(std::string_view line) {
  constexpr std::string_view kBlank = " \t\v\f";
  auto first = line.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  line = line.substr(first, line.find_last_not_of(kBlank) - first + 1);
  first = line.find_first_not_of('\'');
  if (first == std::string_view::npos) return {};
  return std::string(line.substr(first, line.find_last_not_of('\'') - first + 1));
}

// Sees the window's show and close events for its controller.
class ChangelogWindow final : public QWidget {
 public:
  ChangelogWindow(ChangelogSetting setting, std::function<void()> onClosed)
      : setting_(std::move(setting)), onClosed_(std::move(onClosed)) {}

 protected:
  void showEvent(QShowEvent* event) override {
    if (auto* box = findChild<QCheckBox*>(kCheckBoxName); box != nullptr && setting_.load) {
      // Without the blocker a loaded value that differs from the box's state would emit toggled
      // and be written straight back to the setting.
      const QSignalBlocker quiet(box);
      box->setChecked(setting_.load());
    }
    QWidget::showEvent(event);
  }
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    // The callback is moved out before it runs, so a second close event finds it empty. Nothing of
    // the window is touched after the call.
    if (auto closed = std::exchange(onClosed_, nullptr)) closed();
  }

 private:
  ChangelogSetting setting_;
  std::function<void()> onClosed_;
};

}  // namespace

// Cuts at each CR or LF, so CRLF yields an extra empty line that is dropped like the others:
// "A\r\n\r\n[models_updated]\nB" becomes "A\nB". The marker is compared after trimming, so it is
// also caught inside apostrophes, but not within a longer line.
std::string stripInternalMarkers(const std::string& notes) {
  std::string out;
  std::size_t start = 0;
  // Equality is allowed: notes ending in a line break leave start at the size, where substr still
  // gives an empty piece and the search then ends the loop.
  while (start <= notes.size()) {
    const auto end = notes.find_first_of("\r\n", start);
    const std::string line =
        trimLine(std::string_view(notes).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!line.empty() && line != "[models_updated]") {
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

ChangelogWindowController::ChangelogWindowController(std::string version, std::string releaseNotes,
                                                     ChangelogSetting setting, std::function<void()> onDismiss)
    : onDismiss_(std::move(onDismiss)) {
  // Copied before the move on the next line empties `setting`; the checkbox's handler below takes
  // its store function from here.
  const ChangelogSetting stored = setting;
  // The window has no parent, so the controller must delete it. The raw `this` in the callback
  // holds because the controller's destructor deletes a window that is still open.
  auto* window = new ChangelogWindow(std::move(setting), [this] { windowWillClose(); });
  window->setWindowTitle(QStringLiteral("What's New"));
  window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
  window->setAutoFillBackground(true);
  // The session's own colours: the notes on the window's colour, in its text colour.
  QPalette palette = window->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Window));
  palette.setColor(QPalette::Text, palette.color(QPalette::WindowText));
  window->setPalette(palette);
  installAccessibleRoles();
  Theme::keepSecondaryTextReadable();
  // Esc and Ctrl+W close it, as its Close button does.
  for (const auto& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
    auto* shortcut = new QShortcut(keys, window);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, window, &QWidget::close);
  }

  auto* column = new QVBoxLayout(window);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QVBoxLayout;
  header->setContentsMargins(36, 36, 36, 16);
  header->setSpacing(4);
  auto* title = new QLabel(QStringLiteral("What's New"));
  QFont titleFont = title->font();
  titleFont.setPointSizeF(Theme::points(20));
  titleFont.setBold(true);
  title->setFont(titleFont);
  auto* versionLabel = new QLabel(QStringLiteral("Version ") + QString::fromStdString(version));
  QFont small = versionLabel->font();
  small.setPointSizeF(Theme::points(13));
  versionLabel->setFont(small);
  Theme::useSecondaryText(versionLabel);
  header->addWidget(title);
  header->addWidget(versionLabel);
  column->addLayout(header);

  auto* notes = new QPlainTextEdit;
  notes->setObjectName(QStringLiteral("releaseNotes"));
  notes->setPlainText(QString::fromStdString(stripInternalMarkers(releaseNotes)));
  notes->setReadOnly(true);
  notes->setCursorWidth(0);
  // Must follow setReadOnly, which sets the interaction flags itself and would overwrite the
  // keyboard selection asked for here.
  notes->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  notes->setFrameShape(QFrame::NoFrame);
  // Notes longer than the window scroll, and show it.
  notes->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  notes->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  notes->setFont(small);
  notes->setContentsMargins(36, 4, 36, 4);
  notes->document()->setDocumentMargin(4);
  auto* notesBox = new QHBoxLayout;
  notesBox->setContentsMargins(32, 0, 32, 0);
  notesBox->addWidget(notes);
  // The stretch of 1 gives the notes the spare height; header and footer keep theirs when the
  // window grows.
  column->addLayout(notesBox, 1);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(24, 12, 24, 24);
  footer->setSpacing(12);
  auto* box = new QCheckBox(QStringLiteral("Show after each update"));
  box->setObjectName(kCheckBoxName);
  QFont boxFont = box->font();
  boxFont.setPointSizeF(Theme::points(12));
  box->setFont(boxFont);
  // Set before toggled is connected, so this starting value is not stored. It stays in force if
  // the setting has no load function.
  box->setChecked(true);
  // The handler holds its own copy of the store function, so it doesn't depend on the controller.
  // An empty function is skipped.
  QObject::connect(box, &QCheckBox::toggled, box, [store = stored.store](bool on) {
    if (store) store(on);
  });
  auto* close = new QPushButton(QStringLiteral("&Close"));
  close->setObjectName(QStringLiteral("close"));
  close->setMinimumSize(100, 36);
  // The plain (not prominent) look: never the default button.
  close->setAutoDefault(false);
  close->setDefault(false);
  QFont closeFont = close->font();
  closeFont.setPointSizeF(Theme::points(14));
  close->setFont(closeFont);
  QPointer<QWidget> weakWindow(window);
  QObject::connect(close, &QPushButton::clicked, window, [weakWindow] {
    if (weakWindow) weakWindow->close();
  });
  footer->addWidget(box);
  footer->addStretch(1);
  footer->addWidget(close);
  column->addLayout(footer);

  // Its designed size, or larger where the desktop's font asks for more room, within the screen;
  // never smaller than its content (the layout's minimum): the notes scroll.
  window->resize(sizeWithinScreen(window->minimumSizeHint().expandedTo(QSize(460, 480)), window->minimumSizeHint()));
  // Comes after the resize, since a centred position depends on the final size.
  parlyCenterOnMainScreen(window);
  window_ = window;
}

// Deletes a window that is still open, without calling `onDismiss`: deletion sends no close event
// to the window's override. After a normal close the pointer is already null and the delete does
// nothing.
ChangelogWindowController::~ChangelogWindowController() {
  delete window_.data();
}

QCheckBox* ChangelogWindowController::showAfterUpdateCheckBox() const {
  return window_ ? window_->findChild<QCheckBox*>(kCheckBoxName) : nullptr;
}

// Runs inside the window's closeEvent, hence deleteLater: a plain delete would destroy the window
// under its own running method. A second call finds both members empty and does nothing.
void ChangelogWindowController::windowWillClose() {
  if (QWidget* closing = window_.data()) {
    // Cleared before the owner is told; otherwise a controller destroyed in `onDismiss` would
    // delete the window while it is still closing.
    window_ = nullptr;
    closing->deleteLater();
  }
  // The callback is held in a local, and no member is used after it, so it may destroy this
  // controller.
  if (auto dismiss = std::exchange(onDismiss_, nullptr)) dismiss();
}

}  // namespace parly::ui
