// The paste on stop into applications users have, on the desktop fixture (Xvfb, openbox, the
// accessibility bus): Mousepad (GTK), FeatherPad (Qt), xterm and LXTerminal. The paste goes only to
// the window the dictation began in, gets its blanks from the field's text, and reaches xterm.
// libatspi connects once per process, so each test needs a process of its own (as ctest runs them).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "accessible_desktop.h"
#include "hooks/clipboard.h"
#include "hooks/hooks.h"
#include "hooks_test_support.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace hooks {
namespace {

namespace fs = std::filesystem;
using hooks_test::ScopedEnv;

bool have(const char* program) {
  return hooks::capture_output_bounded({"sh", "-c", std::string("command -v ") + program}, std::chrono::seconds(5))
             .value_or("")
             .size() > 0;
}

// Presses keys through XTest, as the user's keyboard would: each of `keys` with `modifier` held.
void press(std::initializer_list<KeySym> keys, KeySym modifier = NoSymbol) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  const KeyCode held = modifier == NoSymbol ? 0 : XKeysymToKeycode(display, modifier);
  if (held != 0) XTestFakeKeyEvent(display, held, True, CurrentTime);
  for (const KeySym key : keys) {
    const KeyCode code = XKeysymToKeycode(display, key);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
  }
  if (held != 0) XTestFakeKeyEvent(display, held, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
}

// Asks the window manager to activate the client window of `pid`, as a task bar does.
bool activate(pid_t pid) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Atom list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  const Atom wmPid = XInternAtom(display, "_NET_WM_PID", False);
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window found = 0;
  if (XGetWindowProperty(display, DefaultRootWindow(display), list, 0, 1024, False, XA_WINDOW, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    const auto* windows = reinterpret_cast<Window*>(data);
    for (unsigned long i = 0; i < count && found == 0; ++i) {
      unsigned char* p = nullptr;
      unsigned long n = 0, rest = 0;
      Atom t = 0;
      int f = 0;
      if (XGetWindowProperty(display, windows[i], wmPid, 0, 1, False, XA_CARDINAL, &t, &f, &n, &rest, &p) == Success &&
          p != nullptr && n == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(p)) == pid)
        found = windows[i];
      if (p) XFree(p);
    }
    XFree(data);
  }
  if (found != 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = found;
    event.xclient.message_type = active;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // a pager's request: always honoured
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return found != 0;
}

class PasteIntoDesktopApps : public ::testing::Test {
 protected:
  PasteIntoDesktopApps()
      : wayland_env_("WAYLAND_DISPLAY", std::nullopt),
        runtime_env_("PARLY_RUNTIME_DIR", (dir_.path() / "run").string()),
        backend_env_("GDK_BACKEND", "x11"),
        bridge_env_("NO_AT_BRIDGE", std::nullopt),
        gsettings_env_("GSETTINGS_BACKEND", "memory"),
        qt_platform_env_("QT_QPA_PLATFORM", "xcb"),
        qt_a11y_env_("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"),
        home_env_("HOME", dir_.path().string()),
        config_env_("XDG_CONFIG_HOME", (dir_.path() / "config").string()) {
    fs::create_directory(dir_.path() / "run");
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    set_paste_focus_wait_for_testing(parly_testing::scaled(std::chrono::milliseconds(1500)));
  }
  ~PasteIntoDesktopApps() override {
    for (pid_t& pid : apps_) hooks_test::stop_program(pid);
    set_paste_focus_wait_for_testing(std::chrono::milliseconds(10000));
  }
  void SetUp() override { ASSERT_TRUE(desktop_.ready()) << desktop_.why_not(); }

  // Starts an application and waits until its window is the active one (and, for an editor, its
  // text is on the accessibility bus).
  pid_t startApp(const std::vector<std::string>& argv, bool accessibleText) {
    const pid_t pid = hooks_test::start_quietly(argv);
    if (pid <= 0) return -1;
    apps_.push_back(pid);
    const bool up = hooks_test::eventually(
        [&] {
          if (focused_x11_window().pid != pid) return false;
          if (!accessibleText) return true;
          const auto focused = FocusedAccessible::of_process(pid);
          return focused && focused->text().has_value();
        },
        std::chrono::seconds(60));
    return up ? pid : -1;
  }
  // An editor's text as the accessibility bus shows it.
  static std::optional<std::string> textOf(pid_t pid) {
    const auto focused = FocusedAccessible::of_process(pid);
    if (!focused) return std::nullopt;
    return focused->text();
  }
  fs::path file(const std::string& name, const std::string& text) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path) << text;
    return path;
  }

  // A dictation: its start (the start list notes the focused window), then its stop list.
  void dictationStarts() {
    const auto started = run_transcribe_start_hooks_with_transcript(toml::table{}, "insert", "", false);
    ASSERT_TRUE(started.has_value()) << started.error().chain();
  }
  std::expected<HookExecutionResult, Error> dictationStops(const std::string& transcript) {
    const toml::table config = toml::parse(
        "[event.hooks.transcribe]\n"
        "stop_insert = ['stash', 'copy', 'paste', 'sleep 150', 'unstash']\n");
    return run_stop_hooks_with_transcript(config, "insert", transcript, false);
  }
  std::string log() const { return hooks_test::read_file(dir_.path() / "run" / "hooks.log"); }
  static std::optional<std::string> clipboard() {
    return capture_output_bounded({"xclip", "-selection", "clipboard", "-out"}, std::chrono::seconds(5));
  }

  hooks_test::TempDir dir_;
  ScopedEnv wayland_env_;
  ScopedEnv runtime_env_;
  ScopedEnv backend_env_;
  ScopedEnv bridge_env_;
  ScopedEnv gsettings_env_;
  ScopedEnv qt_platform_env_;
  ScopedEnv qt_a11y_env_;
  ScopedEnv home_env_;
  ScopedEnv config_env_;
  hooks_test::AccessibleDesktop desktop_;
  std::vector<pid_t> apps_;
};

// The dictation began in Mousepad, the user moved to FeatherPad before the stop and stayed there:
// nothing goes into FeatherPad (or Mousepad), the transcript stays on the clipboard and the stop
// says so. Moved back within the wait, Mousepad gets it.
TEST_F(PasteIntoDesktopApps, FocusMovedToAnotherEditorBeforeTheStop) {
  if (!have("mousepad") || !have("featherpad")) GTEST_SKIP() << "mousepad or featherpad is not installed";
  const pid_t mousepad = startApp({"mousepad", file("notes.txt", "").string()}, true);
  ASSERT_GT(mousepad, 0);
  dictationStarts();
  const pid_t featherpad = startApp({"featherpad", file("chat.txt", "").string()}, true);
  ASSERT_GT(featherpad, 0);
  const auto stopped = dictationStops("look at this picture");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_NE(stopped.error().chain().find("the transcript stays on the clipboard"), std::string::npos)
      << stopped.error().chain();
  EXPECT_EQ(textOf(featherpad), "");
  EXPECT_EQ(clipboard(), "look at this picture");
  EXPECT_NE(log().find("paste skipped: the dictation's window did not come back"), std::string::npos) << log();

  // Again, and the user comes back to Mousepad while the stop waits: only then does it paste, and
  // Mousepad shows this transcript alone (the first one never reached it).
  ASSERT_TRUE(activate(mousepad));
  ASSERT_TRUE(hooks_test::eventually([&] { return focused_x11_window().pid == mousepad; }, std::chrono::seconds(20)));
  dictationStarts();
  ASSERT_TRUE(activate(featherpad));
  ASSERT_TRUE(hooks_test::eventually([&] { return focused_x11_window().pid == featherpad; }, std::chrono::seconds(20)));
  const auto waits = [&] {
    const std::string text = log();
    std::size_t count = 0;
    for (auto at = text.find("paste waiting"); at != std::string::npos; at = text.find("paste waiting", at + 1))
      ++count;
    return count;
  };
  std::thread back([&] {
    hooks_test::eventually([&] { return waits() == 2; }, std::chrono::seconds(20));
    activate(mousepad);
  });
  // The wait is long enough for the window manager's turn on a busy machine.
  set_paste_focus_wait_for_testing(std::chrono::milliseconds(10000));
  const auto pasted = dictationStops("we need more water");
  back.join();
  ASSERT_TRUE(pasted.has_value()) << pasted.error().chain();
  EXPECT_TRUE(
      hooks_test::eventually([&] { return textOf(mousepad) == "we need more water"; }, std::chrono::seconds(20)))
      << textOf(mousepad).value_or("<none>");
  // FeatherPad, read once it has the focus again, never got anything.
  ASSERT_TRUE(activate(featherpad));
  EXPECT_TRUE(hooks_test::eventually([&] { return focused_x11_window().pid == featherpad && textOf(featherpad); },
                                     std::chrono::seconds(20)));
  EXPECT_EQ(textOf(featherpad), "");
}

// The paste gets one blank after a word or closing punctuation and before a word that follows, in
// a GTK and a Qt editor.
TEST_F(PasteIntoDesktopApps, ThePastedTranscriptIsSpacedFromTheEditorsText) {
  if (!have("mousepad") || !have("featherpad")) GTEST_SKIP() << "mousepad or featherpad is not installed";
  struct Case {
    std::string text;
    int rightFromStart;  // the caret, moved from the text's start (-1: at its end)
    std::string expected;
  };
  const Case cases[] = {
      {"We went home.", -1, "We went home. look at this picture"},
      {"Hello,", -1, "Hello, look at this picture"},
      {"hello", -1, "hello look at this picture"},
      {"home", 0, "look at this picture home"},
      {"say ", -1, "say look at this picture"},
  };
  int n = 0;
  for (const char* editor : {"mousepad", "featherpad"}) {
    for (const Case& c : cases) {
      const pid_t pid = startApp({editor, file("case" + std::to_string(n++) + ".txt", c.text).string()}, true);
      ASSERT_GT(pid, 0) << editor;
      press({XK_Home}, XK_Control_L);
      if (c.rightFromStart < 0) press({XK_End}, XK_Control_L);
      dictationStarts();
      const auto pasted = dictationStops("look at this picture");
      ASSERT_TRUE(pasted.has_value()) << pasted.error().chain();
      EXPECT_TRUE(hooks_test::eventually([&] { return textOf(pid) == c.expected; }, std::chrono::seconds(20)))
          << editor << ": " << textOf(pid).value_or("<none>") << " / " << c.expected;
      hooks_test::stop_program(apps_.back());
      apps_.pop_back();
    }
  }
}

// Terminals: xterm pastes PRIMARY on Shift+Insert, LXTerminal on Control+Shift+V; each runs a shell
// that writes the first bytes it receives to a file (the terminal out of line mode, so no Return is
// needed), and the words it received are read back from there.
TEST_F(PasteIntoDesktopApps, TerminalsReceiveTheWords) {
  for (const char* terminal : {"xterm", "lxterminal"}) {
    if (!have(terminal)) GTEST_SKIP() << terminal << " is not installed";
    const fs::path out = dir_.path() / (std::string(terminal) + ".out");
    const std::string words = "we need more water";
    const std::string marker = (dir_.path() / (std::string(terminal) + ".ready")).string();
    // Ready once the terminal is out of line mode, so nothing pasted waits for a Return.
    const std::string run = "stty -icanon -echo; touch '" + marker + "'; head -c " + std::to_string(words.size()) +
                            " > '" + out.string() + "'";
    const pid_t pid = std::string(terminal) == "xterm"
                          ? startApp({"xterm", "-e", "sh", "-c", run}, false)
                          : startApp({"lxterminal", "--no-remote", "-e", "sh -c \"" + run + "\""}, false);
    ASSERT_GT(pid, 0) << terminal;
    ASSERT_TRUE(hooks_test::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(30))) << terminal;
    dictationStarts();
    const auto pasted = dictationStops(words);
    ASSERT_TRUE(pasted.has_value()) << terminal << ": " << pasted.error().chain();
    EXPECT_TRUE(hooks_test::eventually([&] { return hooks_test::read_file(out) == words; }, std::chrono::seconds(20)))
        << terminal << ": " << hooks_test::read_file(out);
  }
}

}  // namespace
}  // namespace hooks
