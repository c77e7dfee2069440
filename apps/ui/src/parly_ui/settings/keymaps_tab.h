// The Keymaps tab: the reserved "Transcribe and Insert" row with its preset picker and recorder,
// then the custom entries, each a disclosure row (name, switch, remove) whose content holds its
// trigger and its start and stop action blocks. Action rows drag to reorder within their list; the
// "Add Action" button opens a searchable picker of the types the list may still take. On a Wayland
// session each shortcut also shows what the desktop needs: the command to bind in its keyboard
// settings, or the portal's confirmation, and that double taps of a modifier cannot be seen.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "parly_app/settings_window/hotkey_recording_pause.h"
#include "parly_app/settings_window/settings_model.h"
#include "parly_platform/session/session_backends.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace parly::platform {
class IShortcutRegistry;
}

namespace parly::ui {

class InlineDisclosure;
class ShortcutRecorder;

// The add-action picker: a search field over the offered types; Escape or a click outside closes
// it.
class AddActionPopover : public QFrame {
  Q_OBJECT

 public:
  AddActionPopover(std::vector<app::TranscriptionActionType> types, std::vector<app::TranscriptionAction> existing,
                   std::function<void(app::TranscriptionActionType)> onSelect, QWidget* parent = nullptr);
  QLineEdit* searchField() const { return search_; }
  // The types shown for the current query, and the "no match" text when there are none.
  std::vector<app::TranscriptionActionType> filtered() const;
  QLabel* messageLabel() const { return message_; }
  QPushButton* rowButton(app::TranscriptionActionType type) const;
  std::function<void()> onClosed;

 protected:
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void rebuildRows();

  std::vector<app::TranscriptionActionType> types_;
  std::vector<app::TranscriptionAction> existing_;
  std::function<void(app::TranscriptionActionType)> onSelect_;
  QLineEdit* search_;
  QWidget* list_;
  QVBoxLayout* rows_;
  QLabel* message_;
};

class KeymapsTab : public QWidget {
  Q_OBJECT

 public:
  // `shortcuts`: how this session's shortcuts reach the application.
  KeymapsTab(app::SettingsModel& model, platform::IShortcutRegistry& registry, platform::ShortcutBackend shortcuts,
             QWidget* parent = nullptr);

  // Builds the rows again from the model (after changes that add, remove or move things).
  void rebuild();
  // Rebuilds on the next turn of the event loop, once per burst of changes.
  void scheduleRebuild();
  // Shows every entry's preset and shortcut from the model again, in the rows as they stand (after a
  // preset was chosen or a shortcut recorded); on the next turn of the event loop.
  void scheduleTriggerRefresh();

  // Test handles, by entry id (and action id).
  QWidget* entryRow(const std::string& entryID) const;
  InlineDisclosure* disclosure(const std::string& entryID) const;
  QComboBox* presetPicker(const std::string& entryID) const;
  ShortcutRecorder* recorder(const std::string& entryID) const;
  QLineEdit* nameField(const std::string& entryID) const;
  QPushButton* addActionButton(const std::string& entryID, app::ActionKind kind) const;
  QWidget* actionRow(const std::string& actionID) const;
  // The command to bind and the sentence under the entry's shortcut, where the session has them.
  QLabel* commandLabel(const std::string& entryID) const;
  QPushButton* copyCommandButton(const std::string& entryID) const;
  QLabel* guidanceNote(const std::string& entryID) const;
  AddActionPopover* popover() const { return popover_; }
  QPushButton* addEntryButton() const { return addEntry_; }

  // Opens the picker of one block; any other picker closes.
  void openPopover(const std::string& entryID, app::ActionKind kind);
  // Runs the script dialog; tests replace it.
  std::function<std::optional<std::string>()> chooseScriptFile;
  // Recording starts and ends in any recorder of the tab.
  std::function<void(bool)> onRecordingChanged;
  // The pause every recorder of the tab tells while it records (the shared one by default).
  void setRecordingPause(app::HotkeyRecordingPause* pause);

 private:
  QWidget* buildEntryRow(const app::TranscriptionShortcutEntry& entry);
  QWidget* buildTrigger(const app::TranscriptionShortcutEntry& entry, bool fixedWidth);
  QWidget* buildActions(const app::TranscriptionShortcutEntry& entry);
  QWidget* buildGuidance(const app::TranscriptionShortcutEntry& entry);
  QWidget* buildBlock(const app::TranscriptionShortcutEntry& entry, app::ActionKind kind);
  QWidget* buildActionRow(const std::string& entryID, const app::TranscriptionAction& action, app::ActionKind kind);
  void reorderRows(const std::string& entryID, app::ActionKind kind);
  void fillPresetPicker(QComboBox* picker, const std::string& entryID);
  void refreshTriggers();
  bool userIsEditingOrDragging() const;
  void rebuildIfDeferred();
  std::string objectKey(const std::string& prefix, const std::string& id) const { return prefix + ":" + id; }

  app::SettingsModel& model_;
  platform::IShortcutRegistry& registry_;
  platform::ShortcutBackend shortcuts_;
  QWidget* content_ = nullptr;
  QVBoxLayout* outer_;
  QPushButton* addEntry_ = nullptr;
  QPointer<AddActionPopover> popover_;
  bool rebuildPending_ = false;
  bool triggerRefreshPending_ = false;
  bool rebuildDeferred_ = false;  // asked for while the user edited or dragged
  app::HotkeyRecordingPause* recordingPause_ = &app::HotkeyRecordingPause::shared();
  std::map<std::string, QVBoxLayout*> blockRows_;  // popover key -> rows layout
};

}  // namespace parly::ui
