/*
 * Builds the shortcut editor from the model's state and writes each edit straight back to it.
 * Changes to the structure, such as added or removed entries and actions, go through
 * scheduleRebuild, which replaces the whole content widget one turn later, or holds that back
 * while a field is being edited or a row dragged. Changes to a shortcut's keys only refresh the
 * existing pickers and recorders, and a drag only moves the existing rows. Widgets are found again
 * by object names made from entry and action ids, so lookups keep working after a rebuild. The
 * add-action popover reports its choice through a callback and deletes itself on closing.
 */
#include "parly_ui/settings/keymaps_tab.h"
#include "parly_ui/kit/accessibility.h"
#include "parly_ui/kit/committing_combo_box.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "parly_app/hotkeys/hotkey_preset.h"
#include "parly_app/hotkeys/session_shortcut_guidance.h"
#include "parly_app/settings_window/action_catalog.h"
#include "parly_ui/kit/symbols.h"
#include "parly_ui/kit/theme.h"
#include "parly_ui/kit/toggle.h"
#include "parly_ui/panels/tooltip.h"
#include "parly_ui/settings/controls.h"
#include "parly_ui/kit/shortcut_recorder.h"

namespace parly::ui {

using app::ActionKind;
using app::TranscriptionActionType;

namespace {
// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The size is given in pixels and converted to points by the theme; the colour is worked out once,
// from the new label's palette.
QLabel* secondaryText(const QString& text, int pixelSize, QFont::Weight weight = QFont::Normal) {
  auto* l = new QLabel(text);
  QFont f = l->font();
  f.setPointSizeF(Theme::points(pixelSize));
  f.setWeight(weight);
  l->setFont(f);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, Theme::secondaryTextColor(p));
  l->setPalette(p);
  return l;
}

// The small switch of a shortcut or an action, its tooltip saying what a click does now:
// `disableTip` while on, `enableTip` while off. `write` stores a flip and gives the value then held.
SwitchToggleView* enableSwitch(bool on, const QString& disableTip, const QString& enableTip,
                               std::function<bool(bool)> write, QWidget* parent) {
  auto* state = new ToggleState(parent);
  // Set before onChange is attached, so showing the starting value is not written back as a flip.
  state->setOn(on);
  auto* view = new SwitchToggleView(state, 0.7, parent);
  view->setContentsMargins(2, 4, 2, 4);
  state->onChange = [view, disableTip, enableTip, write = std::move(write)](bool value) {
    // The tip follows what write returns, not what was clicked: if a flip to on is refused and
    // write returns false, the tip still offers to enable.
    replaceTooltip(view, write(value) ? disableTip : enableTip);
  };
  tooltip(view, on ? disableTip : enableTip, 1.0);
  return view;
}

// One action row: a rounded strip that drags its action's id and takes drops of such ids.
class ActionRowWidget : public QWidget {
 public:
  ActionRowWidget(app::SettingsModel& model, std::string entryID, std::string actionID, ActionKind kind,
                  std::function<void()> reordered, std::function<void()> dragFinished)
      : model_(model),
        entryID_(std::move(entryID)),
        actionID_(std::move(actionID)),
        kind_(kind),
        reordered_(std::move(reordered)),
        dragFinished_(std::move(dragFinished)) {
    setAcceptDrops(true);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = Theme::Colors::textSecondary().resolve(this);
    fill.setAlphaF(0.06);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(path, fill);
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) pressAt_ = e->position().toPoint();
    QWidget::mousePressEvent(e);
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    // Without a remembered left press, a move with the button held starts nothing; this also
    // covers the moves that follow a drag already begun.
    if (!pressAt_ || !(e->buttons() & Qt::LeftButton)) return;
    // The distance is across plus down: with a start distance of 10, a move of 6 and 3 is still a
    // click, while 6 and 4 starts the drag.
    if ((e->position().toPoint() - *pressAt_).manhattanLength() < QApplication::startDragDistance()) return;
    // Forgotten before the drag starts, so the same press cannot start a second one.
    pressAt_.reset();
    startDrag();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    pressAt_.reset();
    QWidget::mouseReleaseEvent(e);
  }
  void dragEnterEvent(QDragEnterEvent* e) override {
    if (!e->mimeData()->hasText()) return;
    e->acceptProposedAction();
    // The order changes as soon as the drag enters a row, not at the drop. The model decides from
    // the dragged id whether anything moves, and only then are the widgets put in the new order.
    if (model_.dropEntered(entryID_, actionID_, kind_, e->mimeData()->text().toStdString()) && reordered_) {
      reordered_();
    }
  }
  void dragMoveEvent(QDragMoveEvent* e) override {
    // Moves are accepted on the same condition as the entry, so the row stays a valid target while
    // the pointer is over it.
    if (e->mimeData()->hasText()) e->acceptProposedAction();
  }
  void dropEvent(QDropEvent* e) override {
    // The rows already took their new order in dragEnterEvent, so the drop needs no target and no
    // further reordering.
    model_.performDrop();
    e->acceptProposedAction();
  }

 public:
  void startDrag() {
    auto* drag = new QDrag(this);
    auto* mime = new QMimeData;
    mime->setText(QString::fromStdString(actionID_));
    drag->setMimeData(mime);
    // Must come before exec, which runs its own event loop: the drag-enter events arrive inside it
    // and are judged against the id recorded here.
    model_.dragStarted(actionID_);
    QPointer<ActionRowWidget> self(this);
    drag->exec(Qt::CopyAction);
    // However the drag ended, no id of it stays behind for text dragged in later.
    model_.dragEnded();
    // Comes after the model has forgotten the drag, because the callback leads to
    // rebuildIfDeferred, which does nothing while a dragged id is still set.
    if (self && dragFinished_) dragFinished_();
  }

 private:
  app::SettingsModel& model_;
  std::string entryID_;
  std::string actionID_;
  ActionKind kind_;
  std::function<void()> reordered_;
  std::function<void()> dragFinished_;
  std::optional<QPoint> pressAt_;
};

// A row of the add-action picker, highlighted under the pointer.
class PickerRow : public QPushButton {
 public:
  // The hovered pointer leads to one string shared by the rows of the picker, so at most one row
  // is highlighted. The type's raw value serves as both the row's id and its object name, which is
  // how rowButton finds it.
  PickerRow(TranscriptionActionType type, QString* hovered, QWidget* parent)
      : QPushButton(parent), id_(qs(rawValue(type))), hovered_(hovered) {
    showFocusWhenFlat(this);
    setFocusPolicy(Qt::TabFocus);
    setObjectName(id_);
    const auto& d = app::display(type);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(12);
    auto* symbol = new SymbolView(qs(d.symbol), 14, SymbolWeight::regular, this);
    symbol->setFixedSize(20, 20);
    row->addWidget(symbol, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QLabel(qs(d.title));
    QFont tf = title->font();
    tf.setPointSizeF(Theme::points(13));
    tf.setWeight(QFont::Medium);
    title->setFont(tf);
    texts->addWidget(title);
    auto* description = secondaryText(qs(d.description), 11);
    description->setWordWrap(true);
    texts->addWidget(description);
    texts->addStretch(1);  // the lines stay together at the top when the row is taller
    row->addLayout(texts, 1);
    // The height the wrapped description takes at the list's width (the popover's 320 less the
    // list's insets), not the label's own guess at a width.
    setMinimumHeight(row->totalHeightForWidth(320 - 12));
  }
  // A push button sizes itself by its own text and icon, which are empty here, so the size comes
  // from the layout holding the symbol and labels.
  QSize sizeHint() const override { return layout()->sizeHint(); }

 protected:
  void enterEvent(QEnterEvent*) override {
    *hovered_ = id_;
    parentWidget()->update();
  }
  void leaveEvent(QEvent*) override {
    // Cleared only if it is still this row's id, so a row entered in the meantime keeps its
    // highlight.
    if (*hovered_ == id_) hovered_->clear();
    parentWidget()->update();
  }
  // The base class is not called, so no button frame is drawn, and a row that is not hovered
  // paints nothing here.
  void paintEvent(QPaintEvent*) override {
    if (*hovered_ != id_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, palette().color(QPalette::Highlight));
  }

 private:
  QString id_;
  QString* hovered_;
};

QString gHovered;  // the picker's hovered type; one picker is open at a time
}  // namespace

// Popover -----------------------------------------------------------------------------------------

AddActionPopover::AddActionPopover(std::vector<TranscriptionActionType> types,
                                   std::vector<app::TranscriptionAction> existing,
                                   std::function<void(TranscriptionActionType)> onSelect, QWidget* parent)
    : QFrame(parent, Qt::Popup),
      types_(std::move(types)),
      existing_(std::move(existing)),
      onSelect_(std::move(onSelect)) {
  // Closing also deletes the popover, so whoever opens one must not keep using a plain pointer to
  // it afterwards.
  setAttribute(Qt::WA_DeleteOnClose);
  setFrameShape(QFrame::StyledPanel);
  setFixedWidth(320);
  // The string outlives a single popover, so a type left hovered in the last one would otherwise
  // start out highlighted in this one.
  gHovered.clear();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* searchRow = new QWidget(this);
  auto* sr = new QHBoxLayout(searchRow);
  sr->setContentsMargins(12, 10, 12, 10);
  sr->setSpacing(8);
  sr->addWidget(new SymbolView(QStringLiteral("magnifyingglass"), 12, SymbolWeight::regular, searchRow));
  search_ = new QLineEdit(searchRow);
  search_->setFrame(false);
  search_->setPlaceholderText(QStringLiteral("Search actions"));
  QFont f = search_->font();
  f.setPointSizeF(Theme::points(13));
  search_->setFont(f);
  sr->addWidget(search_, 1);
  column->addWidget(searchRow);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  column->addWidget(divider);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMaximumHeight(320);
  makeKeyboardFriendly(scroll);
  list_ = new QWidget(scroll);
  rows_ = new QVBoxLayout(list_);
  rows_->setContentsMargins(6, 6, 6, 10);
  rows_->setSpacing(0);
  scroll->setWidget(list_);
  column->addWidget(scroll);
  message_ = secondaryText({}, 13);
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  message_->setContentsMargins(24, 24, 24, 24);
  column->addWidget(message_);
  connect(search_, &QLineEdit::textChanged, this, [this] { rebuildRows(); });
  rebuildRows();
}

std::vector<TranscriptionActionType> AddActionPopover::filtered() const {
  // Candidates are narrowed by the actions the block already has and by the search text, using the
  // lists handed over at construction. Actions added later do not show in an open popover.
  return app::filteredActionTypes(types_, existing_, search_->text().toStdString());
}

QPushButton* AddActionPopover::rowButton(TranscriptionActionType type) const {
  return list_->findChild<QPushButton*>(qs(rawValue(type)));
}

void AddActionPopover::rebuildRows() {
  // takeAt hands over the layout item, which has to be deleted here. The stretch at the end has no
  // widget, hence the check.
  while (auto* item = rows_->takeAt(0)) {
    if (auto* w = item->widget()) w->deleteLater();
    delete item;
  }
  const auto shown = filtered();
  for (auto type : shown) {
    auto* row = new PickerRow(type, &gHovered, list_);
    connect(row, &QPushButton::clicked, this, [this, type] {
      // The callback is copied out first because close() ends this popover. Closing runs onClosed
      // through hideEvent, so the opener has cleared up before the new action is added.
      auto select = onSelect_;
      close();
      if (select) select(type);
    });
    rows_->addWidget(row);
  }
  rows_->addStretch(1);  // room the wrapped descriptions do not need stays below the last row
  // A scroll area puts its widget inside a viewport, so the area itself is two parents up. It and
  // the message take turns: one is visible exactly when the other is not.
  list_->parentWidget()->parentWidget()->setVisible(!shown.empty());
  message_->setVisible(shown.empty());
  message_->setText(QString::fromStdString(app::noActionsMatchMessage(search_->text().toStdString())));
  // Shrinks or grows the popup to fit the rows or the message now shown.
  adjustSize();
}

void AddActionPopover::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  search_->setFocus(Qt::PopupFocusReason);
}

void AddActionPopover::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  if (onClosed) {
    // Moved out and emptied before the call, so one set callback runs at most once even if the
    // popover is hidden again.
    auto closed = std::move(onClosed);
    onClosed = nullptr;
    closed();
  }
}

// Tab ---------------------------------------------------------------------------------------------

KeymapsTab::KeymapsTab(app::SettingsModel& model, platform::IShortcutRegistry& registry,
                       platform::ShortcutBackend shortcuts, QWidget* parent)
    : QWidget(parent), model_(model), registry_(registry), shortcuts_(shortcuts) {
  outer_ = new QVBoxLayout(this);
  outer_->setContentsMargins(0, 0, 0, 0);
  // Kept as a replaceable function, so the script button does not depend on this dialog. It gives
  // no value when the user cancels or the file cannot be resolved.
  chooseScriptFile = [this]() -> std::optional<std::string> {
    QFileDialog dialog(this, QStringLiteral("Choose Script"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    // Symbolic links and relative parts are resolved here, so the stored path names the real file.
    // The result is empty if the file no longer exists.
    const QString resolved = QFileInfo(dialog.selectedFiles().front()).canonicalFilePath();
    if (resolved.isEmpty()) return std::nullopt;
    return resolved.toStdString();
  };
  // A rebuild held back while a field of the tab was being edited runs once the focus leaves it.
  connect(qApp, &QApplication::focusChanged, this, [this] { rebuildIfDeferred(); });
  rebuild();
}

// True while a row is being dragged or a line edit inside the content has the focus. The popover's
// search field is a child of the tab and not of content_, so typing there holds nothing back.
bool KeymapsTab::userIsEditingOrDragging() const {
  if (model_.state().draggedActionID) return true;
  auto* focused = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  return focused && content_ && content_->isAncestorOf(focused);
}

void KeymapsTab::rebuildIfDeferred() {
  if (!rebuildDeferred_ || userIsEditingOrDragging()) return;
  // Cleared before scheduling: if the user is busy again when the timer fires, scheduleRebuild
  // sets it once more and the rebuild waits for the next chance.
  rebuildDeferred_ = false;
  scheduleRebuild();
}

void KeymapsTab::scheduleRebuild() {
  if (rebuildPending_) return;
  rebuildPending_ = true;
  // One turn later, because callers are often click handlers of the very widgets that rebuild
  // throws away. Further requests before then are covered by the same timer.
  QTimer::singleShot(0, this, [this] {
    rebuildPending_ = false;
    // Never under the user's hands: the rows being dragged or the field being typed in stay.
    if (userIsEditingOrDragging()) {
      rebuildDeferred_ = true;
      return;
    }
    rebuild();
  });
}

void KeymapsTab::rebuild() {
  // The view stays where the user scrolled it.
  int scrolled = 0;
  if (content_) {
    if (auto* area = content_->findChild<QScrollArea*>()) scrolled = area->verticalScrollBar()->value();
  }
  if (content_) {
    // Out of the tree at once, so lookups see only the new rows; deleted once its events are done.
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  // The map holds plain pointers to layouts inside the old content, so it must not outlive that
  // content; buildBlock fills it again below.
  blockRows_.clear();
  content_ = new QWidget(this);
  auto* l = new QVBoxLayout(content_);
  l->setContentsMargins(0, 0, 0, 0);
  auto* form = new GroupedForm(content_);
  l->addWidget(form);

  auto* defaults = form->addSection(QStringLiteral("Default"));
  for (const auto& e : model_.state().shortcuts) {
    // The built-in insert shortcut has its own section and no action blocks or fold; the loop
    // further down skips it for the same reason.
    if (e.id == app::kInsertShortcutId) {
      defaults->addWidget(buildEntryRow(e));
      if (auto* guidance = buildGuidance(e)) defaults->addWidget(guidance);
      break;
    }
  }

  auto* header = new QWidget;
  auto* hl = new QHBoxLayout(header);
  hl->setContentsMargins(0, 0, 0, 0);
  auto* custom = new QLabel(QStringLiteral("Custom"));
  QFont f = custom->font();
  f.setPointSizeF(Theme::points(11));
  f.setWeight(QFont::DemiBold);
  custom->setFont(f);
  hl->addWidget(custom);
  hl->addStretch(1);
  auto* addButton = new QPushButton(header);
  showFocusWhenFlat(addButton);
  addButton->setFocusPolicy(Qt::TabFocus);
  addButton->setObjectName(QStringLiteral("addShortcut"));
  addButton->setIcon(symbolIcon(QStringLiteral("plus"), 13, {}, header));
  tooltip(addButton, QStringLiteral("Add Shortcut"), 1.0);
  connect(addButton, &QPushButton::clicked, this, [this] {
    model_.addEntry();
    scheduleRebuild();
  });
  addEntry_ = addButton;
  hl->addWidget(addButton);
  auto* customs = form->addSection({}, header);
  for (const auto& e : model_.state().shortcuts) {
    if (e.id == app::kInsertShortcutId) continue;
    // The row is the part that stays visible and the actions are what folds away. The open state
    // is read from the model and written back by onToggle, so it survives a rebuild.
    auto* disclosure = new InlineDisclosure(buildEntryRow(e), buildActions(e), model_.expanded(e.id));
    disclosure->setObjectName(QString::fromStdString(objectKey("disclosure", e.id)));
    // Handlers capture a copy of the id, because e refers into the model's list, which may have
    // changed by the time they run.
    const std::string id = e.id;
    disclosure->onToggle = [this, id](bool open) { model_.setExpanded(id, open); };
    customs->addWidget(disclosure);
  }
  customs->addWidget(secondaryText(QStringLiteral("Configure custom shortcuts that run their own actions."), 11));
  form->finish();
  outer_->addWidget(content_);
  settleTabOrder(content_);
  if (auto* area = content_->findChild<QScrollArea*>(); area && scrolled > 0) {
    // The new rows get their heights over the next turns of the event loop: the position is set
    // again as the range grows, until the layout has settled.
    QPointer<QScrollBar> bar = area->verticalScrollBar();
    // The wish is capped by the current range: with 400 wanted and a range of only 150, the bar
    // goes to 150, and once the range reaches 600 it goes to 400.
    const auto restore = connect(bar, &QScrollBar::rangeChanged, bar,
                                 [bar, scrolled](int, int max) { bar->setValue(std::min(scrolled, max)); });
    bar->setValue(std::min(scrolled, bar->maximum()));
    // The connection is dropped after one last try; if it stayed, any later change of the range
    // would pull the user back to the old position.
    QTimer::singleShot(0, bar, [bar, restore, scrolled] {
      QObject::disconnect(restore);
      bar->setValue(std::min(scrolled, bar->maximum()));
    });
  }
}

// The insert shortcut gets a fixed name with its trigger beside it. Other entries get an editable
// name, a switch and a remove button, while their trigger sits in the folding part made by
// buildActions.
QWidget* KeymapsTab::buildEntryRow(const app::TranscriptionShortcutEntry& entry) {
  auto* row = new QWidget;
  row->setObjectName(QString::fromStdString(objectKey("entry", entry.id)));
  auto* hl = new QHBoxLayout(row);
  hl->setContentsMargins(0, 4, 0, 4);
  hl->setSpacing(5);
  const std::string id = entry.id;
  if (entry.id == app::kInsertShortcutId) {
    auto* name = new QLabel(QString::fromStdString(entry.name), row);
    hl->addWidget(name, 1);
    hl->addWidget(buildTrigger(entry, true), 0, Qt::AlignRight);
    return row;
  }
  auto* name = new QLineEdit(QString::fromStdString(entry.name), row);
  name->setObjectName(QString::fromStdString(objectKey("name", id)));
  name->setFrame(false);
  name->setAccessibleName(QStringLiteral("Shortcut name"));
  // textEdited reports only the user's typing. No rebuild is asked for, so the field keeps its
  // focus and cursor while the name is stored at each keystroke.
  connect(name, &QLineEdit::textEdited, this,
          [this, id](const QString& text) { model_.setName(id, text.toStdString()); });
  hl->addWidget(name, 1);
  auto* toggle = enableSwitch(
      entry.enabled, QStringLiteral("Disable Shortcut"), QStringLiteral("Enable Shortcut"),
      [this, id](bool on) {
        model_.setShortcutEnabled(id, on);
        // Read back from the model, so the tooltip matches what is held even if the change was not
        // taken.
        return model_.shortcutEnabled(id);
      },
      row);
  toggle->setObjectName(QString::fromStdString(objectKey("enabled", id)));
  toggle->setAccessibleName(QStringLiteral("Shortcut enabled: %1").arg(QString::fromStdString(entry.name)));
  hl->addWidget(toggle);
  auto* remove = symbolButton(QStringLiteral("minus.circle.fill"), row);
  remove->setObjectName(QString::fromStdString(objectKey("remove", id)));
  tooltip(remove, QStringLiteral("Remove Shortcut"), 1.0);
  connect(remove, &QToolButton::clicked, this, [this, id] {
    model_.removeEntry(id);
    scheduleRebuild();
  });
  hl->addWidget(remove);
  return row;
}

QWidget* KeymapsTab::buildTrigger(const app::TranscriptionShortcutEntry& entry, bool fixedWidth) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  const std::string id = entry.id;
  auto* picker = new CommittingComboBox(box);
  picker->setObjectName(QString::fromStdString(objectKey("preset", id)));
  picker->setAccessibleName(QStringLiteral("Shortcut preset"));
  // Filled before onCommit is set and before the width is measured below, since the picker's
  // minimum width depends on its items.
  fillPresetPicker(picker, id);
  // The recorder works on the name the model gives this entry in the registry, not on the entry's
  // id.
  auto* recorder = new ShortcutRecorder(model_.registryName(id), registry_, box);
  // A committed preset applies; "Customise..." starts the recorder and the old shortcut stays
  // until a new one is recorded (a recording ended without one shows the old preset again).
  picker->onCommit = [this, id, picker, recorder](int index) {
    // The preset's raw value travels as the item's data, so the visible text can change freely.
    const std::string preset = picker->itemData(index).toString().toStdString();
    if (preset == "custom") {
      recorder->startRecording();
      return;
    }
    model_.applyHotkeyPreset(preset, id);
    scheduleTriggerRefresh();
  };
  recorder->setObjectName(QString::fromStdString(objectKey("recorder", id)));
  // Each rebuild makes new recorders, so the stored pause has to be handed to every new one here.
  recorder->setRecordingPause(recordingPause_);
  recorder->onChange = [this, id](std::optional<platform::RecordedShortcut> s) {
    model_.recordShortcut(s, id);
    scheduleTriggerRefresh();
  };
  recorder->onRecordingChanged = [this](bool recording) {
    if (onRecordingChanged) onRecordingChanged(recording);
    // Also needed when a recording ends without a new shortcut: the picker still shows the custom
    // item and has to return to the stored preset.
    if (!recording) scheduleTriggerRefresh();
  };
  if (fixedWidth) {
    // The designed width, or the longest preset's where the desktop's font needs more.
    const int width = std::max(190, picker->minimumSizeHint().width());
    picker->setFixedWidth(width);
    recorder->setFixedWidth(width);
  }
  column->addWidget(picker);
  column->addWidget(recorder);
  return box;
}

// Gives null when there is nothing to advise for this entry, so callers must check before adding
// it. The command line with its copy button is optional; the note is not.
QWidget* KeymapsTab::buildGuidance(const app::TranscriptionShortcutEntry& entry) {
  const auto guidance = app::shortcutGuidance(shortcuts_, entry.id, app::runningShortcutProgramWord());
  if (!guidance) return nullptr;
  auto* box = new QWidget;
  box->setObjectName(QString::fromStdString(objectKey("guidance", entry.id)));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 4);
  column->setSpacing(4);
  if (guidance->command) {
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    auto* command = new QLabel(qs(*guidance->command), box);
    command->setObjectName(QString::fromStdString(objectKey("command", entry.id)));
    command->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Plain text, so that characters such as angle brackets in the command are shown and not read
    // as markup.
    command->setTextFormat(Qt::PlainText);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(Theme::points(12));
    command->setFont(mono);
    row->addWidget(command, 1);
    auto* copy = new QPushButton(QStringLiteral("Copy"), box);
    copy->setObjectName(QString::fromStdString(objectKey("copyCommand", entry.id)));
    copy->setFocusPolicy(Qt::TabFocus);
    tooltip(copy, QStringLiteral("Copy Command"), 1.0);
    // The handler needs its own copy, because guidance is gone once this method returns.
    const QString text = qs(*guidance->command);
    connect(copy, &QPushButton::clicked, this, [text] { QGuiApplication::clipboard()->setText(text); });
    row->addWidget(copy);
    column->addLayout(row);
  }
  auto* note = secondaryText(qs(guidance->note), 11);
  note->setObjectName(QString::fromStdString(objectKey("guidanceNote", entry.id)));
  note->setWordWrap(true);
  column->addWidget(note);
  return box;
}

void KeymapsTab::fillPresetPicker(QComboBox* picker, const std::string& id) {
  // Clearing and refilling moves the current index, and those signals must not look like a choice
  // by the user.
  const QSignalBlocker quiet(picker);
  picker->clear();
  const std::string current = model_.hotkeyPreset(id);
  // Where nothing sees a double tap of a modifier, none is offered (the one stored stays shown).
  const bool chordsOnly = app::chordsOnly(shortcuts_);
  bool separatorDue = false;
  for (const auto& r : model_.presetRows(id)) {
    if (!r.preset) {
      // A row without a preset is a separator. When double taps are left out, it is only noted and
      // drawn before the next row that is kept. The rows A, separator, double tap, separator, B
      // thus become A, one separator, B, and no separator stands first or last.
      if (chordsOnly)
        separatorDue = picker->count() > 0;
      else
        picker->insertSeparator(picker->count());
      continue;
    }
    const auto preset = app::hotkeyPresetFromRaw(*r.preset);
    // A raw value that is not a known preset is not treated as a double tap and stays in the list.
    if (chordsOnly && preset && app::isDoubleTap(*preset) && *r.preset != current) continue;
    if (separatorDue) {
      picker->insertSeparator(picker->count());
      separatorDue = false;
    }
    picker->addItem(QString::fromStdString(r.text), QString::fromStdString(*r.preset));
    // The item was just appended, so its index is the count less one.
    if (*r.preset == current) picker->setCurrentIndex(picker->count() - 1);
  }
}

void KeymapsTab::scheduleTriggerRefresh() {
  if (triggerRefreshPending_) return;
  triggerRefreshPending_ = true;
  // Delayed a turn because the call comes from inside a picker's or recorder's own callback. The
  // widgets are updated in place and not replaced, so unlike scheduleRebuild this need not wait
  // for typing or dragging to end.
  QTimer::singleShot(0, this, [this] {
    triggerRefreshPending_ = false;
    refreshTriggers();
  });
}

void KeymapsTab::refreshTriggers() {
  // A binding taken by one entry leaves the other pickers too: every trigger shows the model again.
  for (const auto& e : model_.state().shortcuts) {
    if (auto* picker = presetPicker(e.id)) fillPresetPicker(picker, e.id);
    // A recorder that is listening is left alone, so a refresh caused by another entry does not
    // disturb it.
    if (auto* r = recorder(e.id); r && !r->isRecording()) r->refresh();
  }
}

// The folding part of a custom entry: its trigger, the advice if there is one, then the start and
// the stop actions.
QWidget* KeymapsTab::buildActions(const app::TranscriptionShortcutEntry& entry) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 4);
  column->setSpacing(16);
  auto* shortcut = new QWidget(box);
  auto* sl = new QVBoxLayout(shortcut);
  sl->setContentsMargins(0, 0, 0, 0);
  sl->setSpacing(6);
  sl->addWidget(secondaryText(QStringLiteral("Shortcut"), 11, QFont::Medium));
  sl->addWidget(buildTrigger(entry, false));
  if (auto* guidance = buildGuidance(entry)) sl->addWidget(guidance);
  column->addWidget(shortcut);
  column->addWidget(buildBlock(entry, ActionKind::start));
  column->addWidget(buildBlock(entry, ActionKind::stop));
  return box;
}

QWidget* KeymapsTab::buildBlock(const app::TranscriptionShortcutEntry& entry, ActionKind kind) {
  auto* block = new QWidget;
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(
      secondaryText(kind == ActionKind::start ? QStringLiteral("Start Actions") : QStringLiteral("Stop Actions"), 11,
                    QFont::DemiBold));
  const auto& actions = kind == ActionKind::start ? entry.startActions : entry.stopActions;
  auto* rowsBox = new QWidget(block);
  auto* rows = new QVBoxLayout(rowsBox);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(6);
  for (const auto& a : actions) rows->addWidget(buildActionRow(entry.id, a, kind));
  // Hidden when empty, so the column does not add its spacing for a box without rows.
  rowsBox->setVisible(!actions.empty());
  column->addWidget(rowsBox);
  // reorderRows finds the layout under this key. It joins the entry with the kind, because an
  // entry has both a start and a stop block.
  blockRows_[app::addActionPopoverKey(entry.id, kind)] = rows;

  auto* addRow = new QHBoxLayout;
  auto* add = new QPushButton(QStringLiteral("&Add Action"), block);
  showFocusWhenFlat(add);
  add->setIcon(symbolIcon(QStringLiteral("plus.circle"), 13, Theme::Colors::textPrimary().resolve(block), block));
  add->setObjectName(QString::fromStdString(objectKey("addAction", app::addActionPopoverKey(entry.id, kind))));
  const std::string id = entry.id;
  // The focus is first taken from whatever field had it, which may set off a held-back rebuild.
  // The popover opens a turn later and looks its button up by name, so it does not depend on this
  // button still being there.
  connect(add, &QPushButton::clicked, this, [this, id, kind] {
    if (auto* w = window()) w->setFocus(Qt::OtherFocusReason);  // the focus sink
    QTimer::singleShot(0, this, [this, id, kind] { openPopover(id, kind); });
  });
  addRow->addWidget(add);
  addRow->addStretch(1);
  column->addLayout(addRow);
  return block;
}

QWidget* KeymapsTab::buildActionRow(const std::string& entryID, const app::TranscriptionAction& action,
                                    ActionKind kind) {
  // During a drag the rows are only moved, as the dragged row is the source of the running drag
  // and must not be replaced. When the drag ends, the second callback lets a rebuild that was held
  // back go ahead.
  auto* row = new ActionRowWidget(
      model_, entryID, action.id, kind, [this, entryID, kind] { reorderRows(entryID, kind); },
      [this] { rebuildIfDeferred(); });
  row->setObjectName(QString::fromStdString(objectKey("action", action.id)));
  auto* hl = new QHBoxLayout(row);
  hl->setContentsMargins(8, 8, 8, 8);
  hl->setSpacing(10);
  auto* handle = new SymbolView(QStringLiteral("line.3.horizontal"), 12, SymbolWeight::regular, row);
  tooltip(handle, QStringLiteral("Drag to reorder"), 1.0);
  hl->addWidget(handle);
  const auto& d = app::display(action.type);
  auto* title = new QLabel(qs(d.title), row);
  title->setFixedWidth(110);
  tooltip(title, qs(d.description), 1.0);
  hl->addWidget(title);
  // Copied for the handlers below, since action refers to the model's own data.
  const std::string actionID = action.id;
  if (d.valueControl == app::ActionValueControl::delayField) {
    auto* field = new QLineEdit(QString::number(model_.sleepMilliseconds(entryID, actionID, kind)), row);
    field->setObjectName(QStringLiteral("delay"));
    field->setPlaceholderText(QStringLiteral("120"));
    field->setFixedWidth(90);
    connect(field, &QLineEdit::textEdited, this, [this, entryID, actionID, kind](const QString& text) {
      bool ok = false;
      // Read by the rules of the user's locale at each keystroke. Text that is not a whole number
      // is left unstored: after typing 12x the model still holds 12, and emptying the field keeps
      // the last valid value.
      const qlonglong v = QLocale().toLongLong(text, &ok);
      if (ok) model_.setSleepMilliseconds(entryID, actionID, kind, v);
    });
    hl->addWidget(field);
    hl->addWidget(secondaryText(QStringLiteral("ms"), 13));
  } else if (d.valueControl == app::ActionValueControl::scriptChooser) {
    auto* button = new QPushButton(QString::fromStdString(app::scriptButtonLabel(action.value)), row);
    button->setObjectName(QStringLiteral("script"));
    showFocusWhenFlat(button);
    button->setIcon(symbolIcon(action.value.empty() ? QStringLiteral("doc.badge.plus") : QStringLiteral("applescript"),
                               13, {}, row));
    tooltip(button, QString::fromStdString(app::scriptButtonTooltip(action.value)), 1.0);
    connect(button, &QPushButton::clicked, this, [this, entryID, actionID, kind] {
      // The chooser can be replaced from outside, and calling an empty std::function would throw.
      if (!chooseScriptFile) return;
      const auto path = chooseScriptFile();
      // No path means the choice was given up, and the script set before stays.
      if (!path) return;
      model_.setScript(entryID, actionID, kind, *path);
      // The button's label, icon and tooltip depend on the path and are made only while building,
      // so the row has to be built again.
      scheduleRebuild();
    });
    hl->addWidget(button);
  }
  hl->addStretch(1);
  auto* toggle = enableSwitch(
      action.enabled, QStringLiteral("Disable Action"), QStringLiteral("Enable Action"),
      [this, entryID, actionID, kind](bool on) {
        model_.setActionEnabled(entryID, actionID, kind, on);
        // The tooltip follows the requested value here; the shortcut's switch asks the model again
        // instead.
        return on;
      },
      row);
  toggle->setObjectName(QStringLiteral("enabled"));
  toggle->setAccessibleName(QStringLiteral("Action enabled"));
  hl->addWidget(toggle);
  auto* remove = symbolButton(QStringLiteral("minus.circle.fill"), row);
  remove->setObjectName(QStringLiteral("remove"));
  tooltip(remove, QStringLiteral("Remove Action"), 1.0);
  connect(remove, &QToolButton::clicked, this, [this, entryID, actionID, kind] {
    model_.removeAction(entryID, actionID, kind);
    scheduleRebuild();
  });
  hl->addWidget(remove);
  return row;
}

// Puts the existing row widgets of one block into the model's order without creating or deleting
// any.
void KeymapsTab::reorderRows(const std::string& entryID, ActionKind kind) {
  const auto it = blockRows_.find(app::addActionPopoverKey(entryID, kind));
  const auto* e = model_.entry(entryID);
  // The block or the entry may be gone by the time a drag reports, and then there is nothing to
  // arrange.
  if (it == blockRows_.end() || !e) return;
  auto* rows = it->second;
  const auto& actions = kind == ActionKind::start ? e->startActions : e->stopActions;
  int index = 0;
  // Each row is taken out and put in at the next place. With A, B, C on screen and C, A, B in the
  // model, C goes to 0, A to 1 and B to 2. The index moves on only for rows that were found, so a
  // missing one leaves no gap.
  for (const auto& a : actions) {
    if (auto* w = rows->parentWidget()->findChild<QWidget*>(QString::fromStdString(objectKey("action", a.id)),
                                                            Qt::FindDirectChildrenOnly)) {
      rows->removeWidget(w);
      rows->insertWidget(index++, w);
    }
  }
}

void KeymapsTab::openPopover(const std::string& entryID, ActionKind kind) {
  // Closed before the new key is set, so that the old popover's onClosed clears its own key and
  // not the new one.
  if (popover_) popover_->close();
  const auto* e = model_.entry(entryID);
  if (!e) return;
  const std::string key = app::addActionPopoverKey(entryID, kind);
  // The model records which block's popover is open; choosing an action or closing the popover
  // resets it.
  model_.state().addActionPopoverKey = key;
  const auto& actions = kind == ActionKind::start ? e->startActions : e->stopActions;
  auto* pop = new AddActionPopover(
      app::candidateTypes(kind), actions,
      [this, entryID, kind](TranscriptionActionType t) {
        // By now the popover has closed, so the model changes first and the rows follow in the
        // scheduled rebuild.
        model_.addAction(t, entryID, kind);
        model_.state().addActionPopoverKey.reset();
        scheduleRebuild();
      },
      this);
  pop->onClosed = [this, key] {
    // Compared first, so a popover that closes late does not wipe the key of another block opened
    // since.
    if (model_.state().addActionPopoverKey == key) model_.state().addActionPopoverKey.reset();
  };
  popover_ = pop;
  if (auto* button = addActionButton(entryID, kind)) {
    // A popup is placed in screen coordinates, so the button's lower left corner is converted
    // before the move. Without a button the popover still opens, at its default place.
    pop->move(button->mapToGlobal(QPoint(0, button->height())));
  }
  pop->show();
  pop->activateWindow();
  pop->searchField()->setFocus(Qt::PopupFocusReason);
}

// This and the lookups below search by object name and give null when no such widget exists, as
// for an unknown id.
QWidget* KeymapsTab::entryRow(const std::string& id) const {
  return findChild<QWidget*>(QString::fromStdString(objectKey("entry", id)));
}
InlineDisclosure* KeymapsTab::disclosure(const std::string& id) const {
  return findChild<InlineDisclosure*>(QString::fromStdString(objectKey("disclosure", id)));
}
// The insert entry and the custom entries share this naming, so refreshTriggers can treat them
// alike.
QComboBox* KeymapsTab::presetPicker(const std::string& id) const {
  return findChild<QComboBox*>(QString::fromStdString(objectKey("preset", id)));
}
void KeymapsTab::setRecordingPause(app::HotkeyRecordingPause* pause) {
  // Kept for the recorders of later rebuilds; the loop covers those already on screen.
  recordingPause_ = pause;
  for (auto* r : findChildren<ShortcutRecorder*>()) r->setRecordingPause(pause);
}

ShortcutRecorder* KeymapsTab::recorder(const std::string& id) const {
  return findChild<ShortcutRecorder*>(QString::fromStdString(objectKey("recorder", id)));
}
QLineEdit* KeymapsTab::nameField(const std::string& id) const {
  return findChild<QLineEdit*>(QString::fromStdString(objectKey("name", id)));
}
QPushButton* KeymapsTab::addActionButton(const std::string& id, ActionKind kind) const {
  // The kind is part of the name, because each custom entry has one such button for start and one
  // for stop.
  return findChild<QPushButton*>(QString::fromStdString(objectKey("addAction", app::addActionPopoverKey(id, kind))));
}
QWidget* KeymapsTab::actionRow(const std::string& actionID) const {
  // The name is made from the action's id alone, so the lookup relies on ids being unique across
  // entries and kinds.
  return findChild<QWidget*>(QString::fromStdString(objectKey("action", actionID)));
}
QLabel* KeymapsTab::commandLabel(const std::string& id) const {
  // Also null when the entry has advice but no command, in which case only the note is built.
  return findChild<QLabel*>(QString::fromStdString(objectKey("command", id)));
}
QPushButton* KeymapsTab::copyCommandButton(const std::string& id) const {
  return findChild<QPushButton*>(QString::fromStdString(objectKey("copyCommand", id)));
}
QLabel* KeymapsTab::guidanceNote(const std::string& id) const {
  return findChild<QLabel*>(QString::fromStdString(objectKey("guidanceNote", id)));
}

}  // namespace parly::ui
