// The delegate's start-up routes and quit sequence over fake windows, supervisor and records, with
// a real lock file in a private home.
#include "parly_app/app/app_delegate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <fstream>
#include <gtest/gtest.h>

#include "parly_app/shell/logging.h"
#include "parly_app_testing/temp_home.h"

namespace parly::app {
namespace {

using S = OnboardingStep;

// Drives AppDelegate through start-up, onboarding and quitting, with fakes that append what they
// are asked to do to one shared Journal. The fixture fills AppServices with callbacks that read
// its own members, so a test sets config_, fixups_, restart_ or pending_, calls start(), and then
// inspects the journal, the captured launch data or the log. Onboarding buttons are pressed by
// calling the captured actions_. Since quitting is only recorded, tests run
// applicationWillTerminate themselves when they need the quit sequence.
struct Journal {
  std::vector<std::string> events;
  void add(std::string event) { events.push_back(std::move(event)); }
  bool has(const std::string& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
};

class FakeSupervisor : public IAppSupervisor {
 public:
  explicit FakeSupervisor(Journal& journal) : journal_(journal) {}
  void start() override { journal_.add("supervisor start"); }
  // The wait flag becomes part of the text, so a test can tell a blocking stop from one that does
  // not wait.
  void stop(bool wait) override { journal_.add(wait ? "supervisor stop wait" : "supervisor stop"); }
  Journal& journal_;
};

// Stands in for the tray menu. It borrows the supervisor, which may be null, and stops it only
// when dispose is told to, so a journal shows whether closing the menu also ended the supervisor.
class FakeMenu : public IAppMenu {
 public:
  FakeMenu(Journal& journal, IAppSupervisor* supervisor) : journal_(journal), supervisor_(supervisor) {}
  void dispose(bool stopSupervisor, bool wait) override {
    if (disposed_) return;
    disposed_ = true;
    journal_.add("menu dispose");
    if (stopSupervisor && supervisor_) supervisor_->stop(wait);
  }
  void showSettings() override { journal_.add("settings shown"); }
  Journal& journal_;
  IAppSupervisor* supervisor_;
  bool disposed_ = false;
};

class FakeOnboarding : public IOnboardingPresence {
 public:
  explicit FakeOnboarding(Journal& journal) : journal_(journal) {}
  void markCompleted() override { journal_.add("onboarding completed"); }
  void close() override { journal_.add("onboarding close"); }
  void stopPractice(const std::string& source) override { journal_.add("practice stop " + source); }
  Journal& journal_;
};

// Member order matters here: the delegate is declared last and so destroyed first, while the
// journal its fakes refer to and the logger it was given still exist.
class AppDelegateTest : public ::testing::Test {
 protected:
  AppDelegateTest() : logger_("parly-app.log") {
    lockPath_ = home_.root() / "parly.lock";
    services_.lockPath = lockPath_;
    // Keeps the test process's own signal handling; the signal test calls handleSignal directly
    // instead.
    services_.installSignalHandlers = false;
    // Returns a copy of config_ as it stands at the time of the call, so settings must be in place
    // before start().
    services_.loadSettings = [this] { return config_; };
    services_.fixupSteps = [this](bool force, const ParlyAppConfig&) {
      journal_.add(force ? "fixup forced" : "fixup");
      return fixups_;
    };
    services_.makeSupervisor = [this](const SupervisorEndpoint& endpoint) {
      endpoint_ = endpoint;
      journal_.add("supervisor built");
      // The fake refers to the fixture's journal, so its entries remain readable after the
      // delegate has dropped the fake.
      return std::make_unique<FakeSupervisor>(journal_);
    };
    services_.makeMenu = [this](IAppSupervisor* supervisor) {
      journal_.add("menu");
      return std::make_unique<FakeMenu>(journal_, supervisor);
    };
    services_.showOnboarding = [this](const OnboardingLaunch& launch, IAppSupervisor*, OnboardingActions actions) {
      launch_ = launch;
      actions_ = std::move(actions);
      journal_.add("onboarding");
      return std::make_unique<FakeOnboarding>(journal_);
    };
    services_.showChangelog = [this](const std::string& version, const std::string& notes, std::function<void()>) {
      journal_.add("changelog " + version + ": " + notes);
    };
    // exchange empties the member as it is read, imitating a record that is deleted on reading, so
    // a second read finds nothing.
    services_.readAndClearRestartInfo = [this] { return std::exchange(restart_, std::nullopt); };
    services_.readAndClearPendingChangelog = [this] {
      journal_.add("pending read");
      return std::exchange(pending_, std::nullopt);
    };
    services_.savePendingChangelog = [this](const PendingChangelogNotes& notes) {
      journal_.add("pending saved " + notes.version + ": " + notes.notes);
      // Stores the notes where the reading callback above looks, so notes parked during start-up
      // can be shown later in the same test.
      pending_ = notes;
    };
    services_.terminateSidecars = [this](bool wait) { journal_.add(wait ? "sidecars wait" : "sidecars"); };
    // Only notes the request, so the test carries on after a quit and can check the state left
    // behind.
    services_.terminate = [this] { journal_.add("terminate"); };
  }

  AppDelegate& start() {
    delegate_ = std::make_unique<AppDelegate>(services_, &logger_);
    delegate_->applicationDidFinishLaunching();
    return *delegate_;
  }
  std::string logText() {
    // Flushed first so that lines still buffered by the logger are in the file when it is read.
    logger_.flush();
    std::ifstream in(*FileLogWriter::logDirectory() / "parly-app.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  parly_app_testing::TempHome home_;
  Logger logger_;
  std::filesystem::path lockPath_;
  AppServices services_;
  ParlyAppConfig config_;
  std::vector<S> fixups_;
  std::optional<PostUpdateRecord> restart_;
  std::optional<PendingChangelogNotes> pending_;
  std::optional<SupervisorEndpoint> endpoint_;
  std::optional<OnboardingLaunch> launch_;
  OnboardingActions actions_;
  Journal journal_;
  std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(AppDelegateTest, NeverOnboardedShowsTheWelcomeStepWithAllSevenSteps) {
  config_.onboardingCompleted = false;
  auto& delegate = start();
  ASSERT_TRUE(launch_);
  EXPECT_EQ(launch_->startingFrom, S::welcome);
  EXPECT_EQ(launch_->steps.size(), 7u);
  EXPECT_TRUE(delegate.hasOnboarding());
  EXPECT_FALSE(delegate.hasMenu());
  // The pending changelog waits for the onboarding's completion.
  EXPECT_FALSE(journal_.has("pending read"));
  // Start-up clears away running sidecars and waits for them, even when nothing but the onboarding
  // is shown.
  EXPECT_TRUE(journal_.has("sidecars wait"));
}

// A notice's button: Settings opens from the menu; the model step opens as a fix-up that, closed,
// leaves Parly running in the tray; a second press while it is open opens nothing more.
TEST_F(AppDelegateTest, ANoticesButtonOpensSettingsOrTheModelStepAndClosingThatKeepsParlyRunning) {
  config_.onboardingCompleted = true;
  auto& delegate = start();
  ASSERT_TRUE(delegate.hasMenu());
  delegate.openNoticeAction(DictationNotice::Action::settings);
  EXPECT_TRUE(journal_.has("settings shown"));
  EXPECT_FALSE(launch_);

  delegate.openNoticeAction(DictationNotice::Action::modelStep);
  ASSERT_TRUE(launch_);
  EXPECT_EQ(launch_->startingFrom, S::modelDownload);
  EXPECT_TRUE(launch_->forceModelDownload);
  EXPECT_EQ(launch_->steps, (std::vector<S>{S::modelDownload, S::exit}));
  EXPECT_TRUE(delegate.hasOnboarding());
  // Emptied so that the next check shows whether the second press launched another onboarding; the
  // first press's data would otherwise still be there.
  launch_.reset();
  delegate.openNoticeAction(DictationNotice::Action::modelStep);
  EXPECT_FALSE(launch_);

  actions_.onCancel();
  // No event loop runs in the test, so deletions posted with deleteLater() are delivered by hand
  // before the state is checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(delegate.hasOnboarding());
  EXPECT_FALSE(journal_.has("terminate"));
  EXPECT_TRUE(delegate.hasMenu());
}

TEST_F(AppDelegateTest, NothingToFixGoesToTheMenuAndShowsAPendingChangelog) {
  config_.onboardingCompleted = true;
  // The surrounding spaces and the line break are there on purpose: the journal must show the
  // trimmed "Better.".
  pending_ = PendingChangelogNotes{"1.5", "  Better.\n"};
  auto& delegate = start();
  EXPECT_TRUE(delegate.hasMenu());
  EXPECT_FALSE(delegate.hasOnboarding());
  EXPECT_TRUE(journal_.has("changelog 1.5: Better."));
  EXPECT_TRUE(delegate.lock().held());
}

TEST_F(AppDelegateTest, MissingPermissionsShowTheFixupSteps) {
  config_.onboardingCompleted = true;
  fixups_ = {S::accessibility};
  start();
  ASSERT_TRUE(launch_);
  // The delegate appends the exit step to whatever the fix-up callback returns and starts at the
  // first entry.
  EXPECT_EQ(launch_->steps, (std::vector<S>{S::accessibility, S::exit}));
  EXPECT_EQ(launch_->startingFrom, S::accessibility);
  EXPECT_FALSE(launch_->forceModelDownload);
}

TEST_F(AppDelegateTest, PostUpdateWithModelsUpdatedForcesTheModelStepAndParksTheNotes) {
  config_.onboardingCompleted = true;
  fixups_ = {S::modelDownload};
  // The last field says that models changed. It turns the fix-up query into the forced one, and
  // with a step to show, the notes are saved instead of displayed.
  restart_ = PostUpdateRecord{"1.4", "1.5", "Notes", true};
  auto& delegate = start();
  EXPECT_TRUE(journal_.has("fixup forced"));
  ASSERT_TRUE(launch_);
  EXPECT_TRUE(launch_->forceModelDownload);
  EXPECT_TRUE(journal_.has("pending saved 1.5: Notes"));
  EXPECT_FALSE(journal_.has("changelog 1.5: Notes"));
  EXPECT_NE(logText().find("update restart: 1.4 -> 1.5"), std::string::npos);

  // Completing the onboarding opens the menu and then shows the parked notes.
  actions_.onComplete();
  EXPECT_FALSE(delegate.hasOnboarding());
  EXPECT_TRUE(delegate.hasMenu());
  EXPECT_TRUE(journal_.has("onboarding completed"));
  EXPECT_TRUE(journal_.has("changelog 1.5: Notes"));
}

TEST_F(AppDelegateTest, PostUpdateWithNothingToFixShowsTheNotesOverTheMenu) {
  config_.onboardingCompleted = true;
  // With models unchanged and no fix-up steps there is no onboarding to wait for, so the notes
  // appear during start-up itself.
  restart_ = PostUpdateRecord{"1.4", "1.5", "Notes", false};
  auto& delegate = start();
  EXPECT_TRUE(delegate.hasMenu());
  EXPECT_TRUE(journal_.has("changelog 1.5: Notes"));
}

TEST_F(AppDelegateTest, ChangelogSettingOffNeverShowsButStillDeletesThePendingRecord) {
  config_.onboardingCompleted = true;
  config_.showChangelogAfterUpdate = false;
  pending_ = PendingChangelogNotes{"1.5", "Notes"};
  start();
  EXPECT_TRUE(journal_.has("pending read"));
  EXPECT_FALSE(pending_);
  // rfind with position 0 tests for a prefix, so this fails on any event that begins with
  // "changelog", whatever its version or notes.
  for (const auto& event : journal_.events) EXPECT_EQ(event.rfind("changelog", 0), std::string::npos) << event;
}

TEST_F(AppDelegateTest, BlankNotesAreNotShown) {
  config_.onboardingCompleted = true;
  // The notes consist of white space alone, which trims to nothing. The direct call below must
  // report false for the same reason.
  restart_ = PostUpdateRecord{"1.4", "1.5", " \n\t", false};
  auto& delegate = start();
  EXPECT_FALSE(delegate.changelogShowing());
  EXPECT_FALSE(delegate.showChangelogIfEnabled("1.5", "\n"));
}

TEST_F(AppDelegateTest, TheSupervisorIsBuiltOnceFromTheSettings) {
  config_.onboardingCompleted = true;
  // Text that yields no usable address falls back to the local host on port 4077, and a key of
  // spaces counts as no key.
  config_.serveURL = "no url here";
  config_.serveAPIKey = "   ";
  auto& delegate = start();
  ASSERT_TRUE(endpoint_);
  EXPECT_EQ(*endpoint_, (SupervisorEndpoint{"127.0.0.1", 4077, std::nullopt}));
  auto* first = delegate.sharedSupervisor();
  config_.serveURL = "http://127.0.0.1:5000/v1";
  // The settings now name port 5000, yet the same object comes back: the endpoint is fixed when
  // the supervisor is first built.
  EXPECT_EQ(delegate.sharedSupervisor(), first);
  EXPECT_EQ(std::count(journal_.events.begin(), journal_.events.end(), "supervisor built"), 1);
}

TEST_F(AppDelegateTest, CancellingTheOnboardingQuitsAndTheQuitStopsTheSupervisor) {
  config_.onboardingCompleted = false;
  auto& delegate = start();
  actions_.onCancel();
  EXPECT_FALSE(delegate.hasOnboarding());
  EXPECT_TRUE(journal_.has("terminate"));
  // Emptied so that the comparison below covers the quit sequence alone, in its exact order.
  journal_.events.clear();
  delegate.applicationWillTerminate();
  // No menu was opened, so the delegate has to stop the supervisor without one. The sidecars are
  // ended after it.
  EXPECT_EQ(journal_.events, (std::vector<std::string>{"supervisor stop wait", "sidecars wait"}));
  EXPECT_FALSE(std::filesystem::exists(lockPath_));
  EXPECT_NE(logText().find("[INFO] Parly exiting"), std::string::npos);
}

TEST_F(AppDelegateTest, QuitWithTheOnboardingOpenStopsItsPracticeFirst) {
  config_.onboardingCompleted = false;
  auto& delegate = start();
  // Opens the menu while the onboarding stays up, so that the quit has both to deal with.
  actions_.onShowMenubar();
  ASSERT_TRUE(delegate.hasMenu());
  journal_.events.clear();
  delegate.applicationWillTerminate();
  // Practice ends before the menu and the supervisor go. The single stop entry also shows that
  // menu and delegate do not both stop the supervisor.
  EXPECT_EQ(journal_.events, (std::vector<std::string>{"practice stop app-terminate", "menu dispose",
                                                       "supervisor stop wait", "sidecars wait"}));
}

TEST_F(AppDelegateTest, HidingTheMenuKeepsTheSupervisorRunning) {
  config_.onboardingCompleted = false;
  auto& delegate = start();
  actions_.onShowMenubar();
  actions_.onHideMenubar();
  EXPECT_FALSE(delegate.hasMenu());
  EXPECT_TRUE(journal_.has("menu dispose"));
  // The fake menu records a stop whenever dispose asks for one, so the absence of both texts
  // proves that hiding did not request it.
  EXPECT_FALSE(journal_.has("supervisor stop wait"));
  EXPECT_FALSE(journal_.has("supervisor stop"));
}

TEST_F(AppDelegateTest, ASignalDisposesTheMenuOnceAndTerminates) {
  config_.onboardingCompleted = true;
  auto& delegate = start();
  delegate.handleSignal("SIGTERM");
  EXPECT_TRUE(journal_.has("terminate"));
  // A real terminate would lead here; the recorded one does not, so the test takes the step
  // itself.
  delegate.applicationWillTerminate();
  EXPECT_EQ(std::count(journal_.events.begin(), journal_.events.end(), "menu dispose"), 1);
  EXPECT_NE(logText().find("[INFO] received SIGTERM; stopping Parly"), std::string::npos);
}

TEST_F(AppDelegateTest, ASecondInstanceStopsAtTheLockAndLeavesTheSidecarsAlone) {
  // flock locks belong to the open file description, so this separate open() conflicts with the
  // delegate's own attempt even within one process and can play the first instance.
  const int held = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  config_.onboardingCompleted = true;
  auto& delegate = start();
  EXPECT_TRUE(delegate.stoppedAtLock());
  // The exact list matters: no supervisor, menu or sidecar entry may appear, since running
  // sidecars belong to the instance that holds the lock.
  EXPECT_EQ(journal_.events, (std::vector<std::string>{"terminate"}));
  delegate.applicationWillTerminate();
  EXPECT_EQ(journal_.events, (std::vector<std::string>{"terminate"}));
  // The quit must leave the file in place, because another holder is still using it; compare the
  // cancelled onboarding, where the delegate owned the lock and the file is gone.
  EXPECT_TRUE(std::filesystem::exists(lockPath_));
  EXPECT_NE(logText().find("another instance is already running; exiting"), std::string::npos);
  ::close(held);
}

}  // namespace
}  // namespace parly::app
