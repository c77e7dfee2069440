// The built Parly program doing a live dictation as a user does it: on the private desktop, with
// the test's PulseAudio microphone and the committed trained model, Parly starts from a copy of
// its bundle folder (its own server and client beside it), the shortcut is pressed through XTest
// with the text-target program focused, speech is played, and the second press stops. The field
// is read from the target program, the log from Parly's log folder, the badge from the display's
// window list.
#include <gtest/gtest.h>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "dictating_program.h"
#include "parly_app_testing/wait.h"
#include "parly_platform/desktop/linux/atspi_focused_text.h"
#include "parly_platform/desktop/linux/ewmh_windows.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace {

using parly_app_testing::TextTarget;

// Presses and releases Ctrl+Alt+Space on the test's display, as the user's keyboard would.
bool pressShortcut() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const KeyCode keys[] = {XKeysymToKeycode(display, XK_Control_L), XKeysymToKeycode(display, XK_Alt_L),
                          XKeysymToKeycode(display, XK_space)};
  for (const KeyCode key : keys) XTestFakeKeyEvent(display, key, True, CurrentTime);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

// Presses and releases one key on the test's display, as the user's keyboard would.
bool pressKey(KeySym keysym) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const KeyCode key = XKeysymToKeycode(display, keysym);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

// How many small mapped windows of the process bypass the window manager: the microphone badge
// is the only such window Parly shows while nobody opens its menu.
int badgeWindowsOf(pid_t pid, int* shapeRectangles = nullptr) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return -1;
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
      if (attributes.map_state != IsViewable || !attributes.override_redirect) continue;
      if (attributes.width > 40 || attributes.height > 40) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) == Success &&
          data != nullptr && items == 1 && format == 32 &&
          static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        ++found;
        // The window's own outline: one rectangle when it is not shaped.
        if (shapeRectangles) {
          int rectangles = 0, ordering = 0;
          XRectangle* shape = XShapeGetRectangles(display, children[i], ShapeBounding, &rectangles, &ordering);
          if (shape) XFree(shape);
          *shapeRectangles = rectangles;
        }
      }
      if (data) XFree(data);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return found;
}

class ParlyLiveDictationProgram : public parly_app_testing::DictatingProgramTest {
 protected:
  void adjustConfig(parly::app::ParlyAppConfig& config) override {
    config.inputPauseEnabled = inputPause_;
    config.liveMetricsEnabled = liveMetrics_;
  }

  void TearDown() override {
    target_.reset();
    DictatingProgramTest::TearDown();
  }

  // The field is ready for the program once the window manager names the target's window the
  // active one, the window has the keyboard focus and the focused field is on the accessibility
  // bus: what the program reads when the shortcut is pressed.
  bool focusedOnTheDesktop(TextTarget& target) {
    parly::platform::EwmhWindows windows;
    parly::platform::AtspiFocusedText focused(windows);
    return parly_app_testing::waitUntil([&] {
      const auto active = windows.activeWindow();
      if (!active || active->pid != target.pid() || !target.dump()["mainActive"].toBool()) return false;
      auto element = focused.focusedElement();
      if (!element) return false;
      auto text = (*element)->text();
      return text && text->has_value();
    });
  }

  // The text-target program with its line field ("note:") focused and ready for the program.
  void openFocusedField() {
    target_.emplace(QStringList{"--line", "note:", "--focus", "line"});
    ASSERT_TRUE(target_->started());
    ASSERT_TRUE(focusedOnTheDesktop(*target_)) << logs();
  }
  QString field() { return target_->text("line"); }

  // The first press, until the microphone's stream has started.
  void startDictation() {
    ASSERT_TRUE(pressShortcut());
    ASSERT_TRUE(logHas("live-insert.log", "stream started")) << logs();
  }
  // The sentence played into the microphone, until words follow the field's own text at the caret.
  void speakUntilWordsAreTyped() {
    pulse_.start_playback(speech_);
    EXPECT_EQ(pulse_.wait_playback(), 0);
    ASSERT_TRUE(parly_app_testing::waitUntil([&] { return field().size() > QString("note:").size(); })) << logs();
  }
  // The second press, until the dictation has finished.
  void stopDictation() {
    ASSERT_TRUE(pressShortcut());
    ASSERT_TRUE(logHas("live-insert.log", "session finished")) << logs();
  }

  pid_t pid() const { return parly_->pid(); }

  std::optional<TextTarget> target_;
  bool inputPause_ = false;
  bool liveMetrics_ = false;
};

// The same program with the input pause on in the settings: the second press pauses the dictation.
class ParlyPausedLiveDictationProgram : public ParlyLiveDictationProgram {
 protected:
  void SetUp() override {
    inputPause_ = true;
    ParlyLiveDictationProgram::SetUp();
  }
};

TEST_F(ParlyLiveDictationProgram, TheShortcutDictatesIntoTheFocusedField) {
  ASSERT_TRUE(launch()) << logs();
  ASSERT_NO_FATAL_FAILURE(openFocusedField());

  ASSERT_TRUE(pressShortcut());
  // The badge shows below the caret while the dictation runs, and never takes the field's focus.
  EXPECT_TRUE(parly_app_testing::waitUntil([&] { return badgeWindowsOf(pid()) == 1; })) << logs();
  // No compositor runs: the pill is the window's own shape, not a rectangle with black corners.
  int shapeRectangles = 0;
  EXPECT_EQ(badgeWindowsOf(pid(), &shapeRectangles), 1);
  EXPECT_GT(shapeRectangles, 1);
  EXPECT_TRUE(target_->dump()["mainActive"].toBool());
  ASSERT_TRUE(logHas("live-insert.log", "stream started")) << logs();
  // The user sees words come out before pressing again.
  ASSERT_NO_FATAL_FAILURE(speakUntilWordsAreTyped());
  ASSERT_NO_FATAL_FAILURE(stopDictation());
  EXPECT_TRUE(parly_app_testing::waitUntil([&] { return badgeWindowsOf(pid()) == 0; })) << logs();

  const QString typed = field();
  EXPECT_TRUE(typed.startsWith("note:")) << typed.toStdString();
  const std::string transcript = typed.mid(5).toStdString();
  EXPECT_FALSE(typed.mid(5).trimmed().isEmpty()) << typed.toStdString();
  expectNoDictatedWordInLogs(transcript);
}

TEST_F(ParlyPausedLiveDictationProgram, AKeyOfTheUsersOwnDuringThePauseEndsItWithoutWriting) {
  ASSERT_TRUE(launch()) << logs();
  ASSERT_NO_FATAL_FAILURE(openFocusedField());

  ASSERT_NO_FATAL_FAILURE(startDictation());
  ASSERT_NO_FATAL_FAILURE(speakUntilWordsAreTyped());
  // The second press pauses: the badge goes, the dictation stays.
  ASSERT_TRUE(pressShortcut());
  ASSERT_TRUE(logHas("live-insert.log", "paused input confirmed")) << logs();
  EXPECT_TRUE(parly_app_testing::waitUntil([&] { return badgeWindowsOf(pid()) == 0; })) << logs();
  EXPECT_EQ(log("live-insert.log").find("session finished"), std::string::npos) << logs();
  EXPECT_EQ(log("live-insert.log").find("paused input marked dirty"), std::string::npos) << logs();

  // The user types into the field while paused: the dictation ends and writes nothing more.
  const QString before = field();
  ASSERT_TRUE(pressKey(XK_a));
  ASSERT_TRUE(logHas("live-insert.log", "paused input marked dirty")) << logs();
  ASSERT_TRUE(logHas("live-insert.log", "session finished")) << logs();
  EXPECT_NE(log("live-insert.log").find("reason=paused_user_input"), std::string::npos) << logs();
  EXPECT_TRUE(parly_app_testing::waitUntil([&] { return field() == before + "a"; }))
      << field().toStdString() << " / " << before.toStdString();
}

// Speech from the press: the microphone opens with the shortcut and the start sound (on by default)
// plays beside it, through paplay into the test's sound server whose microphone hears it.
class SpeechFromThePress : public ParlyLiveDictationProgram {
 protected:
  void SetUp() override {
    // The client's own figures: when its first sound arrived after the press.
    liveMetrics_ = true;
    ParlyLiveDictationProgram::SetUp();
    ASSERT_TRUE(pulse_.keep_sink_running());
  }

  // A figure of Parly's own log: how long after the press the recording was open, and when the
  // client's first sound arrived after its recorder started.
  std::optional<long> loggedMs(const char* pattern) const {
    const std::regex line(pattern);
    std::smatch m;
    const std::string text = log("live-insert.log");
    if (!std::regex_search(text, m, line)) return std::nullopt;
    return std::stol(m[1]);
  }
  std::optional<long> microphoneOpenAfterPressMs() const { return loggedMs("microphone open afterPressMs=([0-9]+)"); }
  // The sound server plays nothing but the sink's own silence (the start sound has played out).
  bool nothingPlays() const {
    const auto inputs = pulse_.pactl({"list", "short", "sink-inputs"});
    return inputs.status == 0 && std::count(inputs.output.begin(), inputs.output.end(), '\n') == 1;
  }
};

// The sentence's file opens with 300 ms of silence, so playing it at the press begins the words
// 0.3 s after it (plus paplay's own start): they must all be typed, the sound playing meanwhile.
TEST_F(SpeechFromThePress, ASentenceBegunJustAfterThePressIsTypedWhole) {
  ASSERT_TRUE(launch()) << logs();
  ASSERT_NO_FATAL_FAILURE(openFocusedField());

  ASSERT_TRUE(pressShortcut());
  ASSERT_TRUE(pulse_.start_playback(speech_));
  EXPECT_EQ(pulse_.wait_playback(), 0);
  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return field().contains("today"); })) << field().toStdString() << "\n"
                                                                                       << logs();
  ASSERT_NO_FATAL_FAILURE(stopDictation());
  const auto opened = microphoneOpenAfterPressMs();
  ASSERT_TRUE(opened) << logs();
  std::cout << "[ figure   ] recording open " << *opened << " ms after the press, first sound "
            << loggedMs("firstAudioCallbackMs=([0-9]+)").value_or(-1) << " ms after the recorder started, "
            << "start sound on\n";
  EXPECT_EQ(field().toStdString(), "note: we need more water today") << logs();
}

// The start sound, heard by the microphone from its first moment, types nothing.
TEST_F(SpeechFromThePress, TheStartSoundGivesNoWords) {
  ASSERT_TRUE(launch()) << logs();
  ASSERT_NO_FATAL_FAILURE(openFocusedField());

  ASSERT_NO_FATAL_FAILURE(startDictation());
  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return nothingPlays(); })) << logs();
  // A second of silence after the sound lets the model's delay pass over it before the stop.
  const auto silence = home_.root() / "silence.wav";
  ASSERT_TRUE(parly_test::make_sound(silence, {"-r", "16000", "-c", "1", "-b", "16"}, {"trim", "0", "1.5"}));
  ASSERT_TRUE(pulse_.start_playback(silence.string()));
  EXPECT_EQ(pulse_.wait_playback(), 0);
  ASSERT_NO_FATAL_FAILURE(stopDictation());
  EXPECT_EQ(field().toStdString(), "note:") << logs();
}

// Failures of a dictation as the user meets them with the real program: the notice window opens
// with what happened and what to do, and the log keeps the error's text.
class AppFailureShownProgram : public ParlyLiveDictationProgram {
 protected:
  // Parly's mapped windows of an ordinary kind (its own window, a notice).
  int windowsOfParly() {
    parly::platform::EwmhWindows windows;
    const auto list = windows.windowList();
    if (!list) return -1;
    return static_cast<int>(std::count_if(list->begin(), list->end(), [&](const auto& w) {
      return w.ownerPid && *w.ownerPid == pid() && w.layer && *w.layer == 0;
    }));
  }
};

TEST_F(AppFailureShownProgram, NoMicrophone) {
  ASSERT_TRUE(launch()) << logs();
  ASSERT_NO_FATAL_FAILURE(openFocusedField());
  const int before = windowsOfParly();
  ASSERT_EQ(pulse_.unload_microphone().status, 0);

  ASSERT_TRUE(pressShortcut());
  ASSERT_TRUE(logHas("live-insert.log", "stream failed error=no default audio input device available")) << logs();
  ASSERT_TRUE(logHas("live-insert.log", "notice shown kind=no_microphone title=\"No microphone found\"")) << logs();
  EXPECT_TRUE(parly_app_testing::waitUntil([&] { return windowsOfParly() == before + 1; })) << logs();
  ASSERT_TRUE(logHas("live-insert.log", "session finished")) << logs();
  EXPECT_EQ(field().toStdString(), "note:");
}

// The microphone goes away while the user speaks (its module unloaded from the sound server): the
// words heard before it stay in the field, the notice says the microphone stopped, and the log
// keeps the error's text and no dictated word.
TEST_F(AppFailureShownProgram, MicrophoneLostDuringADictation) {
  ASSERT_TRUE(launch());
  ASSERT_TRUE(logHas("parly-cli.log", "hotkeys available")) << logs();
  TextTarget target({"--line", "note:", "--focus", "line"});
  ASSERT_TRUE(target.started());
  ASSERT_TRUE(focusedOnTheDesktop(target)) << logs();
  const int before = windowsOfParly();

  ASSERT_TRUE(pressShortcut());
  ASSERT_TRUE(logHas("live-insert.log", "stream started")) << logs();
  ASSERT_TRUE(pulse_.start_playback(speech_));
  EXPECT_EQ(pulse_.wait_playback(), 0);
  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return target.text("line").size() > QString("note:").size(); }))
      << logs();
  ASSERT_EQ(pulse_.unload_microphone().status, 0);

  ASSERT_TRUE(logHas("live-insert.log",
                     "stream stopped error=microphone lost during the recording (the audio input "
                     "stream failed: "))
      << logs();
  ASSERT_TRUE(logHas("live-insert.log", "notice shown kind=microphone_lost title=\"The microphone stopped\""))
      << logs();
  EXPECT_TRUE(parly_app_testing::waitUntil([&] { return windowsOfParly() == before + 1; })) << logs();
  ASSERT_TRUE(logHas("live-insert.log", "session finished")) << logs();
  EXPECT_TRUE(parly_app_testing::waitUntil([&] { return badgeWindowsOf(pid()) == 0; })) << logs();

  const QString field = target.text("line");
  EXPECT_TRUE(field.startsWith("note:")) << field.toStdString();
  const std::string transcript = field.mid(5).toStdString();
  EXPECT_FALSE(field.mid(5).trimmed().isEmpty()) << field.toStdString();
  expectNoDictatedWordInLogs(transcript);
}

// The server cannot start (its model's configuration is cut short, so it cannot load it): after
// its restarts the notice window says why with the server's own line and offers the model step,
// and the logs keep the line.
TEST_F(AppFailureShownProgram, ServerCannotStart) {
  const auto broken = home_.root() / "broken-model";
  std::filesystem::create_directories(broken);
  for (const char* name : {"config.json", "consolidated.safetensors", "tekken.json"})
    std::filesystem::copy_file(std::filesystem::path(PARLY_TRAINED_MODEL_DIR) / name, broken / name);
  std::ofstream(broken / "config.json", std::ios::trunc) << "{\"dim\": ";
  home_.set("PARLY_MODEL_DIR", broken.string());
  // No shortcut is ever taken: the server never gets ready.
  ASSERT_TRUE(parly_->launch());
  ASSERT_TRUE(logHas("parly-serve.log", "parly-serve not restarted after 3 restarts error=")) << logs();
  ASSERT_TRUE(logHas("parly-app.log", "notice shown kind=server_model title=\"The speech server could not start\""))
      << logs();
  EXPECT_TRUE(parly_app_testing::waitUntil([&] { return windowsOfParly() >= 1; })) << logs();
  const std::string serveLog = log("parly-serve.log");
  const auto at = serveLog.find("parly-serve not restarted after 3 restarts error=");
  ASSERT_NE(at, std::string::npos);
  const std::string line = serveLog.substr(at + 49, serveLog.find('\n', at) - at - 49);
  EXPECT_NE(line.find("model"), std::string::npos) << line;
  EXPECT_NE(log("parly-app.log").find("error=Parly stopped unexpectedly: " + line), std::string::npos) << logs();
}

}  // namespace
