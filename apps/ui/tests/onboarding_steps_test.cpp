// The onboarding's model, Microphone and Automation step bodies offscreen, on fake permissions
// and the manual scheduler.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <string>
#include <vector>

#include "parly_platform/fake/fake_permissions.h"
#include "parly_platform/fake/manual_clock.h"
#include "parly_ui/onboarding/accessibility_step.h"
#include "parly_ui/onboarding/microphone_step.h"
#include "parly_ui/onboarding/model_ready_checkmark.h"
#include "parly_ui/onboarding/model_setup_step.h"

namespace {

using namespace parly::ui;
using parly::platform::AccessibilityProblem;
using parly::platform::FakePermissions;
using parly::platform::ManualClock;
using parly::platform::MicrophoneAuthorization;

TEST(MicrophoneRulesTest, DeviceListAndDisplayNames) {
  // Names are trimmed, blanks dropped and repeats removed in order of first sight, with the
  // default entry put in front. Six raw names give two devices here, since \"USB Mic\" appears
  // three times with different spacing.
  EXPECT_EQ(micDeviceList({"USB Mic", " USB Mic ", "", "  ", "Built-in\n", "USB Mic"}),
            (std::vector<std::string>{"System default", "USB Mic", "Built-in"}));
  // An empty stored value and the word default, with or without spaces around it, both mean the
  // system's own device. Any other name is only trimmed.
  EXPECT_EQ(parly::app::displayName(""), "System default");
  EXPECT_EQ(parly::app::displayName(" default "), "System default");
  EXPECT_EQ(parly::app::displayName(" USB Mic\n"), "USB Mic");
  EXPECT_EQ(inputDeviceNames(R"({"ok":true,"devices":[{"id":"0","name":"a"},{"id":"1","name":"b"}]})"),
            (std::vector<std::string>{"a", "b"}));
  // Unreadable output gives no value at all, which a caller can tell apart from a valid but empty
  // list.
  EXPECT_FALSE(inputDeviceNames("not json"));
}

// The services read these fields through the fixture each time they are called, so a test can
// change a device or a permission while the step is showing.
struct MicFixture : ::testing::Test {
  FakePermissions permissions;
  // The second entry differs from the first only by a trailing space, so the picker ends up with
  // two devices and the default entry.
  std::vector<std::string> devices{"USB Mic", "USB Mic ", "Headset"};
  // The settings hold the word default where the picker shows \"System default\". storeDevice
  // records its calls in stores and leaves this value as it is.
  std::string storedValue = "default";
  std::vector<std::string> stores, logs;
  int focused = 0;

  MicrophoneStepServices services() {
    // Every callback captures the fixture, so the services and any model built from them must not
    // outlive the test.
    return {.permissions = &permissions,
            .deviceNames = [this] { return devices; },
            .storedDevice = [this] { return storedValue; },
            .storeDevice = [this](const std::string& d) { stores.push_back(d); },
            .log = [this](const std::string& l) { logs.push_back(l); },
            .focusWindow = [this] { ++focused; }};
  }
};

TEST_F(MicFixture, AuthorisedAtStartShowsGrantedAndAnEnabledPicker) {
  MicrophoneStepModel model(services());
  MicrophoneStep step(&model);
  step.show();
  // Showing the step is what reads the permission and the devices; the test never calls the model
  // for it.
  EXPECT_TRUE(model.micStatePrimed());
  EXPECT_EQ(step.permissionRow()->control()->button()->text(), "Granted");
  EXPECT_FALSE(step.permissionRow()->control()->button()->isEnabled());
  EXPECT_TRUE(step.deviceRow()->picker()->isEnabled());
  EXPECT_EQ(step.deviceRow()->picker()->count(), 3);
  EXPECT_TRUE(model.allowsContinue());
  // Opening the page must not write a setting when the stored device is still valid.
  EXPECT_TRUE(stores.empty());
  // On a picker that cannot be typed into, setCurrentText selects the entry with that text, so
  // this acts like a choice by the user.
  step.deviceRow()->picker()->setCurrentText("Headset");
  step.deviceRow()->picker()->setCurrentText("System default");
  // Each choice is written once, and the default entry is turned back into the stored word
  // default.
  EXPECT_EQ(stores, (std::vector<std::string>{"Headset", "default"}));
}

TEST_F(MicFixture, AStoredDeviceThatIsNotConnectedFallsBack) {
  storedValue = "Gone Mic";
  MicrophoneStepModel model(services());
  MicrophoneStep step(&model);
  step.show();
  EXPECT_EQ(model.selectedMicDevice(), "System default");
  // The fallback is saved too, so the settings no longer name a device that is not there.
  EXPECT_EQ(stores, std::vector<std::string>{"default"});
  // An unplugged selection falls back while the step shows.
  model.select("Headset");
  // Unplugs the selected headset. The model learns of it at the next refresh, drops the selection
  // and stores the default again.
  devices = {"USB Mic"};
  model.refreshMicDevices();
  EXPECT_EQ(model.selectedMicDevice(), "System default");
  EXPECT_EQ(stores.back(), "default");
}

TEST_F(MicFixture, DeniedLogsNotDeterminedAsksTheProbeAgain) {
  permissions.microphone = MicrophoneAuthorization::denied;
  MicrophoneStepModel model(services());
  MicrophoneStep step(&model);
  step.show();
  // Without permission there is nothing to choose from yet, so the picker stays disabled.
  EXPECT_FALSE(step.deviceRow()->picker()->isEnabled());
  EXPECT_EQ(step.permissionRow()->control()->button()->text(), "Grant");
  // Under a denied permission the click only leaves a log line. The probe is asked only while the
  // answer is still undetermined, as the second click shows.
  step.permissionRow()->control()->button()->click();
  EXPECT_EQ(logs.size(), 1u);
  permissions.microphone = MicrophoneAuthorization::notDetermined;
  step.permissionRow()->control()->button()->click();
  // The probe's answer does not come inside the click. Until the event loop runs, the row stays in
  // its checking state.
  EXPECT_TRUE(model.micCheckingPermission());
  EXPECT_EQ(step.permissionRow()->control()->mode(), PermissionControl::Mode::checking);
  // Changed while the request is pending, so the answer delivered by processEvents is already the
  // granted one.
  permissions.microphone = MicrophoneAuthorization::authorized;
  QApplication::processEvents();
  EXPECT_FALSE(model.micCheckingPermission());
  EXPECT_TRUE(model.micGranted());
  // The window is brought back to the front once, by the granted answer; the earlier denied click
  // did not do so.
  EXPECT_EQ(focused, 1);
}

struct AccessibilityFixture : ::testing::Test {
  FakePermissions permissions;
  ManualClock clock;
  int presented = 0, dismissed = 0, focused = 0;
  // Returned by stepShown. Setting it to false tells the model that the user has moved on, without
  // hiding the widget.
  bool shown = true;

  // The fixture's clock is the scheduler, so the poll runs only when a test advances it.
  AccessibilityStepServices services() {
    return {.permissions = &permissions,
            .presentAssistant = [this] { ++presented; },
            .dismissAssistant = [this] { ++dismissed; },
            .focusWindow = [this] { ++focused; },
            .stepShown = [this] { return shown; },
            .scheduler = &clock};
  }
};

TEST_F(AccessibilityFixture, GrantingDuringThePollEnablesContinueAndRefocuses) {
  permissions.trust.problem = AccessibilityProblem::noAccessibilityBus;
  AccessibilityStepModel model(services());
  AccessibilityStep step(&model);
  step.show();
  // A missing bus can be repaired by the user, so Continue waits for it and the poll keeps
  // looking.
  EXPECT_FALSE(model.allowsContinue());
  EXPECT_TRUE(model.polling());
  EXPECT_EQ(step.row()->control()->button()->text(), "Grant");
  EXPECT_EQ(step.explanationLabel()->text().toStdString(),
            "The accessibility bus is not running. Install at-spi2-core or turn on accessibility in the desktop's "
            "settings.");
  step.row()->control()->button()->click();
  EXPECT_EQ(presented, 1);
  // Time alone must not grant anything: after 450 ms the problem is still there and Continue stays
  // off.
  clock.advance(std::chrono::milliseconds(450));
  EXPECT_FALSE(model.allowsContinue());
  // An empty problem means the permission is there. Nothing notifies the model, so the next poll
  // has to discover it; another 150 ms is enough for one.
  permissions.trust.problem.reset();
  clock.advance(std::chrono::milliseconds(150));
  EXPECT_TRUE(model.allowsContinue());
  EXPECT_EQ(step.row()->control()->button()->text(), "Granted");
  // Success cleans up once: the assistant goes away, the window regains focus and the poll ends.
  EXPECT_EQ(dismissed, 1);
  EXPECT_EQ(focused, 1);
  EXPECT_FALSE(model.polling());
}

TEST_F(AccessibilityFixture, LeavingTheStepStopsThePollAndDismisses) {
  permissions.trust.problem = AccessibilityProblem::noAccessibilityBus;
  AccessibilityStepModel model(services());
  AccessibilityStep step(&model);
  step.show();
  step.hide();
  EXPECT_FALSE(model.polling());
  EXPECT_EQ(dismissed, 1);
  // No timer may stay behind on the clock after hiding, or it would fire for a page that is no
  // longer there.
  EXPECT_EQ(clock.pendingCount(), 0u);
  // Hiding only pauses the model: showing the same step again starts the poll anew.
  step.show();
  EXPECT_TRUE(model.polling());
  // Here the widget gets no hide event. The poll itself asks stepShown at its next check, within
  // 150 ms, and stops.
  shown = false;  // the step changed before the next check
  clock.advance(std::chrono::milliseconds(150));
  EXPECT_FALSE(model.polling());
}

TEST_F(AccessibilityFixture, ADesktopWithoutX11SaysSoAndLetsTheUserGoOn) {
  permissions.trust.problem = AccessibilityProblem::noX11Desktop;
  AccessibilityStepModel model(services());
  AccessibilityStep step(&model);
  step.show();
  // Nothing the user grants can add an X11 display, so this problem does not hold back Continue,
  // unlike a missing bus.
  EXPECT_TRUE(model.allowsContinue());
  EXPECT_EQ(step.row()->control()->button()->text(), "Not available");
  EXPECT_FALSE(step.row()->control()->button()->isEnabled());
  EXPECT_TRUE(step.explanationLabel()->text().startsWith("This desktop has no X11 display."));
}

// The model step alone in the onboarding, its timers on `clock`.
parly::app::ModelSetupServices onTheModelStep(parly::app::ModelSetupServices services, ManualClock& clock) {
  // Both roles go to one clock, so timers and time readings move together. The services arrive by
  // value, so the caller's own copy is left unchanged.
  services.scheduler = &clock;
  services.clock = &clock;
  return services;
}

// A flow of one step that is always the current one, which lets the model run without a window or
// the other pages.
parly::app::ModelSetupHost modelStepHost() {
  parly::app::ModelSetupHost host;
  host.steps = {parly::app::OnboardingStep::modelDownload};
  host.currentStep = [] { return parly::app::OnboardingStep::modelDownload; };
  return host;
}

TEST(ModelSetupStepTest, FailedShowsRetryAndReadyShowsTheCheckmark) {
  using namespace parly::app;
  ManualClock clock;
  OnboardingModelSetupStatus planned;
  ModelSetupServices services;
  services.loadSettings = [] {
    ParlyAppConfig config;
    config.serveURL = "http://127.0.0.1:9/v1";
    return config;
  };
  // Captures planned by reference, as locateServe below does with serve, so what the test sets
  // later is what a retry finds.
  services.setupStatus = [&](ModelQualityPreference) { return planned; };
  std::optional<std::filesystem::path> serve;
  services.locateServe = [&] { return serve; };
  ModelSetupModel model(onTheModelStep(services, clock), modelStepHost());
  ModelSetupStep step(&model);
  // Building the step starts no check. The neutral text stays until show() makes the model look
  // for the program.
  EXPECT_EQ(step.statusLabel()->text(), "Checking model…");
  step.show();
  // locateServe still returns nothing, so setup fails at once and offers a retry.
  EXPECT_EQ(step.statusLabel()->text(), "Missing parly-serve.");
  EXPECT_TRUE(step.retryButton()->isEnabled());
  EXPECT_EQ(step.progressBar()->palette().color(QPalette::Highlight), progressTintColor(ModelSetupTint::failed));
  EXPECT_FALSE(step.showsCheckmark());
  // Puts the model and the program in place before the click; the retry asks for both again and
  // moves on to optimising instead of downloading.
  planned.installed = planned.active = true;
  planned.modelName = "model-4bit";
  serve = "/bin/true";
  step.retryButton()->click();
  EXPECT_EQ(step.statusLabel()->text(), "Optimising...");
  EXPECT_FALSE(step.retryButton()->isEnabled());
  // Process results come through Qt and timers through the manual clock, so each round serves
  // both. The limit of 200 rounds ends the wait if setup never finishes.
  for (int i = 0; i < 200 && model.state().optimizingModelSetup; ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    // Time moves only when a timer is waiting, in steps of 500 ms.
    if (clock.pendingCount() > 0) clock.advance(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(step.showsCheckmark());
}

// A failure's reason is read whole at the onboarding window's width: the status wraps instead of
// running past both edges of the step.
TEST(ModelSetupStepTest, ALongFailureReasonFitsTheStepsWidth) {
  using namespace parly::app;
  ManualClock clock;
  OnboardingModelSetupStatus planned;
  ModelSetupServices services;
  services.loadSettings = [] { return ParlyAppConfig{}; };
  services.setupStatus = [&](ModelQualityPreference) { return planned; };
  QTemporaryDir dir;
  // Without a usable folder the script could not be written, and the failure seen later would be a
  // different one.
  ASSERT_TRUE(dir.isValid());
  const QString serve = dir.filePath("parly-serve");
  {
    QFile script(serve);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // Writes one error line to stderr and exits with status 1, so the model has a long reason to
    // show and nothing is downloaded.
    script.write(
        "#!/bin/sh\necho 'error: failed fetching model manifest from "
        "https://model-mirror.example.invalid/manifest.json: Could not resolve host: "
        "model-mirror.example.invalid' >&2\nexit 1\n");
    script.close();
    // The owner's execute bit is what allows the model to start the script.
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  services.locateServe = [&]() -> std::optional<std::filesystem::path> { return serve.toStdString(); };
  ModelSetupModel model(onTheModelStep(services, clock), modelStepHost());
  // The onboarding window's body: 460 wide less its margins of 48.
  QWidget body;
  // 460 - 2 × 48 = 364. The fixed size keeps the layout from growing to fit the text, which would
  // hide an overflow.
  body.setFixedSize(364, 360);
  auto* layout = new QVBoxLayout(&body);
  layout->setContentsMargins(0, 0, 0, 0);
  // The layout gives the step to body, which deletes it. body is declared after the model, so the
  // step goes before the model it points to.
  auto* step = new ModelSetupStep(&model);
  layout->addWidget(step);
  body.show();
  for (int i = 0; i < 400 && !model.state().downloadFailed; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
  // Tells a real failure from a wait that ran out; the checks below make sense only with the
  // failure text in place.
  ASSERT_TRUE(model.state().downloadFailed);
  // One more round lets the layout place the new, longer text before it is measured.
  QApplication::processEvents();
  const QLabel* status = step->statusLabel();
  // A plain sentence with the host, never the raw cut message.
  ASSERT_EQ(status->text().toStdString(),
            "The download from model-mirror.example.invalid failed: Could not resolve host: "
            "model-mirror.example.invalid. Check the network connection, then try again.");
  EXPECT_TRUE(step->retryButton()->isEnabled());
  const QRect area = status->contentsRect();
  // Measures the wrapped text within the label's own area. The result grows past that area when a
  // word is too wide or the lines are too many, and the two checks below compare exactly that.
  const QRect needed = status->fontMetrics().boundingRect(area, Qt::TextWordWrap | Qt::AlignHCenter, status->text());
  EXPECT_LE(needed.width(), area.width()) << status->text().toStdString();
  EXPECT_LE(needed.height(), area.height()) << status->text().toStdString();
  // Mapped into body's coordinates, the label's left edge may not be below 0 nor its right edge
  // beyond 364.
  EXPECT_GE(status->mapTo(&body, QPoint(0, 0)).x(), 0);
  EXPECT_LE(status->mapTo(&body, QPoint(status->width(), 0)).x(), body.width());
}

TEST(ModelReadyCheckmarkTest, TheSpringStartsAtZeroOvershootsAndSettles) {
  EXPECT_EQ(springProgress(0), 0);
  double peak = 0;
  // Samples the first second in steps of 0.01. A peak above 1 proves the overshoot, whatever
  // moment it falls on.
  for (double t = 0; t < 1; t += 0.01) peak = std::max(peak, springProgress(t));
  EXPECT_GT(peak, 1.0);
  // After 3 seconds the spring must rest within 0.001 of its final value.
  EXPECT_NEAR(springProgress(3), 1.0, 1e-3);
}

}  // namespace
