/*
 * Builds a settings page of maintenance actions and shows their outcome. Buttons call straight
 * into the model, and refresh() copies the model's state back into the captions, button texts and
 * log level. The model status takes another path: the view asks statusStore_ to refresh, and the
 * store's changed signal hands the new load state to the view. Both the model and the store are
 * held by reference and must outlive the tab. The tab also owns the controller of the test
 * changelog window.
 */
#include "parly_ui/settings/debug_tab.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "parly_app/settings/config_store.h"
#include "parly_app/shell/app_build_info.h"
#include "parly_ui/changelog/changelog_window.h"
#include "parly_ui/panels/window_centring.h"
#include "parly_ui/settings/controls.h"
#include "parly_ui/settings/model_tier_status.h"

namespace parly::ui {

namespace {

// An empty text hides the label, so an action without a status leaves no blank line in its
// section.
void showCaption(QLabel* label, const std::string& text) {
  label->setText(QString::fromStdString(text));
  label->setVisible(!text.empty());
}
}  // namespace

DebugTab::DebugTab(app::SettingsModel& model, app::ModelTierSettingsStatusStore& statusStore, QWidget* parent)
    : QWidget(parent), model_(model), statusStore_(statusStore) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* form = new GroupedForm(this);
  outer->addWidget(form);
  // A row of buttons, each named by its title; gives the first.
  auto buttonRow = [this](QVBoxLayout* rows, std::vector<std::pair<QString, std::function<void()>>> buttons) {
    auto* row = new QHBoxLayout;
    QPushButton* first = nullptr;
    for (auto& [title, action] : buttons) {
      auto* b = new QPushButton(title);
      // The name stays fixed while refresh() changes the text, so button() still finds "Optimise
      // Live Dictation" when the button reads "Optimising...".
      b->setObjectName(title);
      // The list was passed by value, so each action can be moved out of it into its connection.
      connect(b, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
      row->addWidget(b);
      if (!first) first = b;
    }
    row->addStretch(1);
    rows->addLayout(row);
    return first;
  };

  auto* logging = form->addSection(QStringLiteral("Logging"));
  auto* levelRow = new QHBoxLayout;
  levelRow->addWidget(new QLabel(QStringLiteral("Log level")));
  logLevel_ = new QComboBox;
  for (const char* level : {"debug", "info", "error"}) {
    QString text = QString::fromUtf8(level);
    // The item shows "Debug" but carries "debug" as its data; the data is what is stored and
    // searched for.
    logLevel_->addItem(text.left(1).toUpper() + text.mid(1), text);
  }
  // Connected only after the items are in: adding the first one moves the index from -1 to 0,
  // which would otherwise reach the handler as a choice of "debug".
  connect(logLevel_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (showingLevel_ || index < 0) return;  // showing the stored level saves nothing
    model_.setLogLevel(logLevel_->itemData(index).toString().toStdString());
  });
  levelRow->addStretch(1);
  levelRow->addWidget(logLevel_);
  logging->addLayout(levelRow);
  buttonRow(logging, {{QStringLiteral("Open Logs"), [this] { model_.openLogs(); }},
                      {QStringLiteral("Attach Logs"), [this] { model_.attachLogs(); }}});
  archiveStatus_ = settingsCaption();
  logging->addWidget(archiveStatus_);

  auto* onboarding = form->addSection(QStringLiteral("Onboarding"));
  buttonRow(onboarding, {{QStringLiteral("Mark Complete"), [this] { model_.markOnboardingComplete(); }},
                         {QStringLiteral("Reset"), [this] { model_.resetOnboarding(); }}});

  auto* optimisation = form->addSection(QStringLiteral("Optimisation"));
  optimise_ = buttonRow(optimisation,
                        {{QStringLiteral("Optimise Live Dictation"), [this] { model_.startLiveOptimization(); }}});
  optimisationStatus_ = settingsCaption();
  optimisation->addWidget(optimisationStatus_);

  auto* models = form->addSection(QStringLiteral("Models"));
  deleteModels_ = buttonRow(models, {{QStringLiteral("Delete Models\u2026"), [this] { model_.deleteModels(); }}});
  // The quality preference is read when the view asks, not when it is built, so a refresh uses the
  // current choice.
  statusView_ =
      new ModelTierSettingsStatusView([this] { statusStore_.refresh(model_.state().modelQualityPreference); });
  models->addWidget(statusView_);
  connect(&statusStore_, &app::ModelTierSettingsStatusStore::changed, this,
          [this] { statusView_->setLoadState(statusStore_.loadState()); });

  auto* files = form->addSection(QStringLiteral("Files"));
  buttonRow(files, {{QStringLiteral("Reveal Config"), [this] { model_.revealConfig(); }},
                    {QStringLiteral("Open App Support"), [this] { model_.openAppSupport(); }},
                    {QStringLiteral("Open Runtime"), [this] { model_.openRuntime(); }}});
  buttonRow(files, {{QStringLiteral("Write CLI Config"), [this] { model_.writeCLIConfig(); }},
                    {QStringLiteral("Reveal CLI Config"), [this] { model_.revealCLIConfig(); }}});

  auto* changelog = form->addSection(QStringLiteral("Changelog"));
  // The flag tells the two queue actions apart: false for the application update, true for the
  // model update.
  buttonRow(changelog, {{QStringLiteral("Show Changelog"), [this] { showTestChangelog(); }},
                        {QStringLiteral("Queue Update Changelog"), [this] { model_.queueUpdateRestart(false); }},
                        {QStringLiteral("Queue Model Update"), [this] { model_.queueUpdateRestart(true); }}});
  devStatus_ = settingsCaption();
  devStatus_->setObjectName(QStringLiteral("devStatus"));
  changelog->addWidget(devStatus_);
  form->finish();
  // Comes last because it touches widgets from nearly every section above.
  refresh();
}

// Defaulted here, where ChangelogWindowController is a complete type and can be deleted through
// changelog_.
DebugTab::~DebugTab() = default;

QPushButton* DebugTab::button(const QString& title) const {
  return findChild<QPushButton*>(title);
}

void DebugTab::refresh() {
  const auto& s = model_.state();
  // setCurrentIndex() emits its signal before returning, so the flag must be up around it. A
  // stored level that is not in the list gives index -1 and leaves the box without a selection.
  showingLevel_ = true;
  logLevel_->setCurrentIndex(logLevel_->findData(QString::fromStdString(s.logLevel)));
  showingLevel_ = false;
  showCaption(archiveStatus_, s.archiveStatus);
  optimise_->setText(s.liveOptimizationBusy ? QStringLiteral("Optimising...")
                                            : QStringLiteral("Optimise Live Dictation"));
  // Disabled while the work runs, so a second click cannot start it again; the delete button below
  // follows the same rule.
  optimise_->setEnabled(!s.liveOptimizationBusy);
  showCaption(optimisationStatus_, s.liveOptimizationStatus);
  deleteModels_->setText(s.cleaningModels ? QStringLiteral("Deleting\u2026") : QStringLiteral("Delete Models\u2026"));
  deleteModels_->setEnabled(!s.cleaningModels);
  statusView_->setLoadState(statusStore_.loadState());
  showCaption(devStatus_, s.devStatus);
}

void DebugTab::showTestChangelog() {
  // The two functions keep this pointer and go to the store at each call, so the setting is
  // neither cached here nor usable after the model is gone.
  auto* store = &model_.store();
  ChangelogSetting setting{[store] { return store->load().showChangelogAfterUpdate; },
                           [store](bool v) { store->setShowChangelogAfterUpdate(v); }};
  // The dismissal callback is needed to construct the controller whose address it compares, so it
  // shares this slot, which is filled right after construction.
  auto holder = std::make_shared<ChangelogWindowController*>(nullptr);
  // Dismissal forgets the controller, after its own closing notice has returned.
  auto dismissed = [this, holder] {
    QMetaObject::invokeMethod(
        this,
        [this, holder] {
          // By the time the queued call runs, another test window may have taken over changelog_.
          // Comparing addresses keeps a late dismissal of the old window from closing the new one.
          if (changelog_.get() == *holder) changelog_.reset();
        },
        Qt::QueuedConnection);
  };
  auto controller = std::make_unique<ChangelogWindowController>(
      app::AppBuildInfo::version(), std::string(app::SettingsModel::kTestReleaseNotes), setting, dismissed);
  *holder = controller.get();
  if (auto* window = controller->window()) {
    parlyCenterAndFocus(window);
    // Clears the focus at once, as the clearing inside parlyCenterAndFocus() happens only two
    // turns of the main loop later.
    if (auto* focused = window->focusWidget()) focused->clearFocus();
  }
  // The previous test window's controller goes with its window.
  changelog_ = std::move(controller);
  // The caption reads its text from the model's state, so the message is written there and then
  // shown by refresh().
  model_.state().devStatus = "Showing test changelog.";
  refresh();
}

}  // namespace parly::ui
