// The program's wiring of the delegate's services.
#include "parly_ui/app/desktop_services.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QClipboard>
#include <QGuiApplication>
#include <QSystemTrayIcon>

#include "parly_app/dispatch/capture_feedback.h"
#include "parly_app/app/shared_supervisor.h"
#include "parly_app/dispatch/hotkey_manager.h"
#include "parly_app/settings/hotkey_settings.h"
#include "parly_app/live_insert/controller/insertion_field.h"
#include "parly_app/onboarding/preflight.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/settings_window/hotkey_recording_pause.h"
#include "parly_app/shell/logging.h"
#include "parly_app/sidecars/sidecars.h"
#include "parly_app/updates/restart_info.h"
#include "parly_ui/app/desktop_keys.h"
#include "parly_platform/input_monitor/linux/atspi_focus_events.h"
#include "parly_platform/input_monitor/linux/ewmh_workspace_events.h"
#include "parly_platform/input_monitor/linux/x11_input_monitor.h"
#include "parly_platform/permissions/permissions.h"
#include "parly_ui/app/desktop_onboarding.h"
#include "parly_ui/changelog/live_insert_alert.h"
#include "parly_ui/onboarding/dither.h"
#include "parly_ui/onboarding/onboarding_support.h"
#include "parly_ui/onboarding/welcome_artwork.h"
#include "parly_ui/app/quit_shortcut.h"
#include "parly_ui/changelog/changelog_window.h"
#include "parly_ui/panels/window_centring.h"
#include "parly_ui/tray/tray_menu_bar.h"
#include "parly_ui/badge/caret_mic_badge.h"

namespace parly::ui {

namespace {
void quitApplication() {
  QCoreApplication::quit();
}

// The screens in X11 pixels with their scales, as the badge's placement converts rectangles.
std::vector<app::ScreenInfo> x11Screens() {
  std::vector<app::ScreenInfo> out;
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect g = screen->geometry();
    const double ratio = screen->devicePixelRatio();
    out.push_back({platform::DesktopRect{g.x() * ratio, g.y() * ratio, g.width() * ratio, g.height() * ratio}, ratio});
  }
  return out;
}

// The live dictation's desktop: the focused field and the key synthesiser, the microphone badge,
// the user's raw input, the window manager's workspace changes and the accessibility bus's focus
// changes. Made when the dispatcher is first built and kept for the life of the process, so every
// dispatcher after a settings change shares one X connection per concern. The keys the dictation
// types are reported to the input monitor, so their echoes never count as the user's input.
struct LiveDesktop {
  LiveDesktop() {
    capture->setKeyEventObserver([this](unsigned keycode, bool pressed) { input.noteOwnKeyEvent(keycode, pressed); });
  }
  std::shared_ptr<app::FileLogWriter> log = std::make_shared<app::FileLogWriter>("live-insert.log");
  platform::X11InputMonitor input;
  platform::EwmhWorkspaceEvents workspace;
  platform::AtspiFocusEvents focus;
  std::shared_ptr<app::DesktopFieldCapture> capture = std::make_shared<app::DesktopFieldCapture>(log);
  std::shared_ptr<LiveInsertCaretMicBadge> badge =
      std::make_shared<LiveInsertCaretMicBadge>(platform::mainScheduler(), &input);
};

LiveDesktop& liveDesktop() {
  static auto* desktop = new LiveDesktop;  // never destroyed, as the desktop keys
  return *desktop;
}

std::unique_ptr<app::IMenuHotkeys> makeMenuHotkeys(const app::ParlyAppConfig& config) {
  auto& keys = desktopKeys();
  app::HotkeyManagerServices services;
  services.registry = &keys.registry;
  services.globalHotkeys = keys.hotkeys;
  services.rawKeys = keys.rawKeys;
  // The dispatcher's own live dictation, with the alert of this user interface.
  auto& desktop = liveDesktop();
  app::LiveInsertControllerServices live;
  live.log = desktop.log;
  live.showAccessibilityAlert = [] { showLiveInsertAccessibilityAlert(); };
  live.showTypingUnavailableAlert = [] { showLiveInsertTypingAlert(); };
  live.fieldCapture = desktop.capture;
  live.badge = desktop.badge;
  live.badgeDesktop = [capture = desktop.capture] { return capture->badgeDesktop(x11Screens()); };
  live.inputMonitor = &desktop.input;
  live.workspaceEvents = desktop.workspace.available() ? &desktop.workspace : nullptr;
  live.focusEvents = &desktop.focus;
  // The start sound plays beside the opening microphone; the first words are heard with it.
  live.startSound = [feedback = std::make_shared<app::CaptureFeedback>()](std::function<void()> finished) {
    feedback->playStartIfEnabled(std::move(finished));
  };
  live.showNotice = [](const app::DictationNotice& notice) { showDictationNotice(notice); };
  // The clipboard and the primary selection, so both a paste and a middle click give the text.
  live.copyToClipboard = [](const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return false;
    clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
    if (clipboard->supportsSelection()) clipboard->setText(QString::fromStdString(text), QClipboard::Selection);
    return true;
  };
  services.showNotice = [](const app::DictationNotice& notice) { showDictationNotice(notice); };
  services.liveDictation =
      std::make_unique<app::LiveInsertDictation>(std::make_unique<app::LiveInsertController>(std::move(live)));
  return app::menuHotkeys(std::make_unique<app::HotkeyManager>(config, std::move(services)));
}

// The start-up checks over this desktop's permission probes and the stored shortcuts.
std::vector<app::OnboardingStep> fixupSteps(bool forceModels, const app::ParlyAppConfig& config) {
  // Nothing is recorded in the registry before the shortcut manager runs; the settings' binding
  // decides.
  static const platform::ShortcutRegistry registry;
  const platform::SystemPermissions permissions;
  return app::Preflight::fixupSteps(forceModels, config, registry, permissions);
}

// The open changelog window's controller, forgotten when the window closes.
std::unique_ptr<ChangelogWindowController>& changelogController() {
  static std::unique_ptr<ChangelogWindowController> controller;
  return controller;
}

void showChangelog(const std::string& version, const std::string& notes, std::function<void()> onDismiss) {
  const ChangelogSetting setting{[] { return app::ConfigStore::shared().load().showChangelogAfterUpdate; },
                                 [](bool on) { app::ConfigStore::shared().setShowChangelogAfterUpdate(on); }};
  auto controller = std::make_unique<ChangelogWindowController>(version, notes, setting, [onDismiss] {
    // Called from the controller's own closing notice: drop it on the next turn of the loop.
    QMetaObject::invokeMethod(
        qApp, [gone = std::shared_ptr<ChangelogWindowController>(changelogController().release())] {},
        Qt::QueuedConnection);
    if (onDismiss) onDismiss();
  });
  if (auto* window = controller->window()) parlyCenterAndFocus(window);
  changelogController() = std::move(controller);
}
}  // namespace

app::AppServices desktopAppServices() {
  app::AppServices services;
  services.loadSettings = [] { return app::ConfigStore::shared().load(); };
  services.fixupSteps = fixupSteps;
  services.makeSupervisor = [](const app::SupervisorEndpoint& endpoint) -> std::unique_ptr<app::IAppSupervisor> {
    return std::make_unique<app::SupervisorHandle>(endpoint);
  };
  services.readAndClearRestartInfo = []() -> std::optional<app::PostUpdateRecord> {
    const auto record = app::RestartInfo::readAndClear();
    if (!record) return std::nullopt;
    return app::PostUpdateRecord{record->fromVersion, record->toVersion, record->releaseNotes, record->modelsUpdated};
  };
  services.readAndClearPendingChangelog = []() -> std::optional<app::PendingChangelogNotes> {
    const auto pending = app::PendingChangelog::readAndClear();
    if (!pending) return std::nullopt;
    return app::PendingChangelogNotes{pending->version, pending->notes};
  };
  services.savePendingChangelog = [](const app::PendingChangelogNotes& notes) {
    app::PendingChangelog{notes.version, notes.notes}.save();
  };
  services.makeMenu = [](app::IAppSupervisor* supervisor) -> std::unique_ptr<app::IAppMenu> {
    TrayMenuBar::Options options;
    if (auto* shared = dynamic_cast<app::SupervisorHandle*>(supervisor)) options.supervisor = &shared->supervisor();
    options.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    options.quit = quitApplication;
    options.makeHotkeys = makeMenuHotkeys;
    options.shortcutRegistry = &desktopKeys().registry;
    if (!liveDesktop().badge->shownOnThisDesktop())
      options.desktopNote = "This desktop shows no microphone badge: the Parly icon turns red while you dictate.";
    return std::make_unique<TrayMenuBar>(std::move(options));
  };
  services.showOnboarding = showDesktopOnboarding;
  // The onboarding's hands and mascot frames are dithered into the caches at launch.
  services.prewarmOnboardingAssets = [] {
    registerOnboardingArtwork();
    ImageDither::prewarmOnboardingAssets([](const std::string& name) { return onboardingArtwork(name); });
  };
  services.showChangelog = showChangelog;
  services.terminateSidecars = [](bool wait) { app::Sidecars::terminateRunningSidecars(wait); };
  services.setupAppMenu = [] { new QuitShortcut(quitApplication, qApp); };
  services.terminate = quitApplication;
  return services;
}

void installApplicationIcon() {
  QIcon icon;
  for (const int size : {16, 32, 48, 64, 128, 256}) icon.addPixmap(QPixmap::fromImage(bundleAppIcon(size)));
  QApplication::setWindowIcon(icon);
}

}  // namespace parly::ui
