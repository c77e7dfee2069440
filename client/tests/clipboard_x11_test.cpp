// Clipboard actions against a real X server (Xvfb, started by each test) with the real xclip, and
// paste delivered to a window of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ipc/ui_bus.h"
#include "hooks/child_process.h"
#include "hooks/clipboard.h"
#include "hooks/hooks.h"
#include "accessible_desktop.h"
#include "hooks_test_support.h"

// Last: Xlib's macros (None, True, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace hooks {
namespace {

namespace fs = std::filesystem;
using hooks_test::ScopedEnv;

// The clipboard's text as another application reads it; nothing when it has no owner.
std::optional<std::string> clipboard_text() {
  return capture_output_bounded({"xclip", "-selection", "clipboard", "-out"}, std::chrono::seconds(5));
}

// A mapped window with the input focus, reading its key events; with a class, it says it is that
// program (WM_CLASS).
class FocusedWindow {
 public:
  explicit FocusedWindow(const char* wm_class = nullptr) : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
    if (wm_class != nullptr) {
      std::string name(wm_class);
      std::string klass(wm_class);
      XClassHint hint{name.data(), klass.data()};
      XSetClassHint(display_, window_, &hint);
    }
    XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    do {
      XNextEvent(display_, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~FocusedWindow() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  bool ready() const { return display_ != nullptr; }

  // Waits for the V key pressed with Control held; the limit only keeps a broken test from hanging.
  bool wait_for_control_v(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for_paste(limit).has_value();
  }
  // Waits for Insert pressed with Shift held (xterm's paste key).
  bool wait_for_shift_insert(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const KeyCode insert = XKeysymToKeycode(display_, XK_Insert);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == KeyPress && event.xkey.keycode == insert && (event.xkey.state & ShiftMask) != 0) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }
  // The modifier state of the first V pressed with Control held.
  std::optional<unsigned> wait_for_paste(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const KeyCode v = XKeysymToKeycode(display_, XK_v);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == KeyPress && event.xkey.keycode == v && (event.xkey.state & ControlMask) != 0)
          return event.xkey.state;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  Display* display_;
  Window window_ = 0;
};

class X11Clipboard : public ::testing::Test {
 protected:
  X11Clipboard()
      : wayland_env_("WAYLAND_DISPLAY", std::nullopt),
        runtime_env_("PARLY_RUNTIME_DIR", (dir_.path() / "run").string()) {}
  void SetUp() override {
    xvfb_.emplace();
    ASSERT_TRUE(xvfb_->running()) << "Xvfb did not start";
  }
  void TearDown() override { xvfb_.reset(); }

  static void copy(const std::string& text) {
    ClipboardSession session;
    ASSERT_TRUE(session.execute_builtin("copy", text).has_value());
  }

  hooks_test::TempDir dir_;
  ScopedEnv wayland_env_;
  ScopedEnv runtime_env_;
  std::optional<hooks_test::Xvfb> xvfb_;
};

TEST_F(X11Clipboard, CopyThenReadBack) {
  copy("héllo wörld");
  EXPECT_EQ(clipboard_text(), "héllo wörld");
}

TEST_F(X11Clipboard, StashCopyUnstashGivesTheOldTextBack) {
  copy("previous");
  ClipboardSession session;
  ASSERT_TRUE(session.execute_builtin("stash", "").has_value());
  ASSERT_TRUE(session.execute_builtin("copy", "transcript").has_value());
  EXPECT_EQ(clipboard_text(), "transcript");
  ASSERT_TRUE(session.execute_builtin("unstash", "").has_value());
  EXPECT_EQ(clipboard_text(), "previous");
  // A second unstash has nothing saved and leaves whatever is there.
  copy("later");
  ASSERT_TRUE(session.execute_builtin("unstash", "").has_value());
  EXPECT_EQ(clipboard_text(), "later");
}

TEST_F(X11Clipboard, StashOfAnEmptyClipboardLeavesItEmpty) {
  ASSERT_EQ(clipboard_text(), std::nullopt) << "a fresh server has no clipboard owner";
  ClipboardSession session;
  ASSERT_TRUE(session.execute_builtin("stash", "").has_value());
  EXPECT_TRUE(std::holds_alternative<SavedEmptyClipboard>(session.saved()));
  ASSERT_TRUE(session.execute_builtin("copy", "transcript").has_value());
  ASSERT_TRUE(session.execute_builtin("unstash", "").has_value());
  EXPECT_EQ(clipboard_text(), std::nullopt);
}

TEST_F(X11Clipboard, StashWithoutUnstashLeavesTheTranscript) {
  copy("previous");
  const auto result = execute_actions("transcribe.stop", std::nullopt, "transcript", {"stash", "copy"});
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  EXPECT_EQ(clipboard_text(), "transcript");
}

TEST_F(X11Clipboard, PasteDeliversControlVToTheFocusedWindow) {
  FocusedWindow window;
  ASSERT_TRUE(window.ready());
  ClipboardSession session;
  ASSERT_TRUE(session.execute_builtin("paste", "").has_value());
  EXPECT_TRUE(window.wait_for_control_v());
}

TEST_F(X11Clipboard, ATerminalGetsControlShiftVAndKeepsTheTranscriptOnTheClipboard) {
  fs::create_directory(dir_.path() / "run");
  fs::permissions(dir_.path() / "run", fs::perms::owner_all);
  copy("previous");
  FocusedWindow window("xfce4-terminal");
  ASSERT_TRUE(window.ready());
  EXPECT_TRUE(is_terminal_window_class(focused_x11_window_class()));
  const toml::table config = toml::parse(
      "[event.hooks.transcribe]\n"
      "stop_insert = ['stash', 'copy', 'paste', 'sleep 120', 'unstash']\n");
  std::optional<std::expected<HookExecutionResult, Error>> result;
  std::thread run([&] { result = run_stop_hooks_with_transcript(config, "insert", "dictated words"); });
  const auto state = window.wait_for_paste();
  run.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << (*result).error().chain();
  ASSERT_TRUE(state.has_value());
  EXPECT_NE(*state & ShiftMask, 0u);
  // Nothing can tell whether the terminal took it: the transcript is not taken away again.
  EXPECT_EQ(clipboard_text(), "dictated words");
  const std::string log = hooks_test::read_file(dir_.path() / "run" / "hooks.log");
  EXPECT_NE(log.find("unstash skipped: the paste could not be confirmed (no accessible text to read back)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("dictated"), std::string::npos);
}

// xterm binds no Control+Shift+V: it gets Shift+Insert, and the transcript is in PRIMARY (what that
// key pastes) as well as on the clipboard.
TEST_F(X11Clipboard, XtermGetsShiftInsertAndTheTranscriptInPrimary) {
  fs::create_directory(dir_.path() / "run");
  fs::permissions(dir_.path() / "run", fs::perms::owner_all);
  FocusedWindow window("xterm");
  ASSERT_TRUE(window.ready());
  ASSERT_TRUE(is_xterm_window_class(focused_x11_window_class()));
  const toml::table config = toml::parse(
      "[event.hooks.transcribe]\n"
      "stop_insert = ['copy', 'paste']\n");
  std::optional<std::expected<HookExecutionResult, Error>> result;
  std::thread run([&] { result = run_stop_hooks_with_transcript(config, "insert", "dictated words"); });
  EXPECT_TRUE(window.wait_for_shift_insert());
  run.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << (*result).error().chain();
  EXPECT_EQ(capture_output_bounded({"xclip", "-selection", "primary", "-out"}, std::chrono::seconds(5)),
            "dictated words");
  EXPECT_EQ(clipboard_text(), "dictated words");
}

TEST_F(X11Clipboard, AnEditorGetsControlVWithoutShift) {
  FocusedWindow window("gedit");
  ASSERT_TRUE(window.ready());
  ClipboardSession session;
  ASSERT_TRUE(session.execute_builtin("paste", "").has_value());
  const auto state = window.wait_for_paste();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state & ShiftMask, 0u);
  EXPECT_FALSE(session.pasted_to_terminal());
}

// A window without accessible text: the paste is sent, nothing shows it landed, and the user keeps
// the transcript on the clipboard.
TEST_F(X11Clipboard, BuiltInInsertListIntoAWindowWithoutTextKeepsTheTranscript) {
  fs::create_directory(dir_.path() / "run");
  fs::permissions(dir_.path() / "run", fs::perms::owner_all);
  auto bus = ui_ipc::UiEventRuntime::start(dir_.path() / "run" / "ui.sock");
  ASSERT_TRUE(bus.has_value());
  ui_ipc::install_global_publisher(bus->publisher());
  hooks_test::BusReader reader(dir_.path() / "run" / "ui.sock");

  copy("previous");
  FocusedWindow window;
  ASSERT_TRUE(window.ready());
  const toml::table config = toml::parse(
      "[event.hooks.transcribe]\n"
      "stop_insert = ['hide_ui', 'stash', 'copy', 'paste', 'sleep 120', 'unstash']\n");
  std::optional<std::expected<HookExecutionResult, Error>> result;
  std::thread run([&] { result = run_stop_hooks_with_transcript(config, "insert", "dictated words"); });
  // The moment the window sees Control+V it reads the clipboard, as an editor pasting would.
  const bool pasted = window.wait_for_control_v();
  const auto at_paste = clipboard_text();
  run.join();
  ui_ipc::clear_global_publisher();

  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << (*result).error().chain();
  EXPECT_EQ((*result)->event, "transcribe.stop_insert");
  EXPECT_TRUE(pasted);
  EXPECT_EQ(at_paste, "dictated words");
  EXPECT_EQ(clipboard_text(), "dictated words");
  const std::string log = hooks_test::read_file(dir_.path() / "run" / "hooks.log");
  EXPECT_NE(log.find("the paste could not be confirmed"), std::string::npos) << log;
  EXPECT_EQ(log.find("dictated"), std::string::npos) << log;
  const auto hide = reader.next_of_type("ui.hide");
  ASSERT_TRUE(hide.has_value());
  EXPECT_EQ((*hide)["payload"].dump(), R"({"event":"transcribe.stop_insert","mode":"insert"})");
}

// The paste on the desktop fixture: the GTK 3 target's entry as the focused object on the
// accessibility bus, with openbox naming the active window. libatspi connects once per process, so
// each of these tests needs a process of its own (as ctest runs them).
class AccessiblePaste : public ::testing::Test {
 protected:
  AccessiblePaste()
      : wayland_env_("WAYLAND_DISPLAY", std::nullopt),
        runtime_env_("PARLY_RUNTIME_DIR", (dir_.path() / "run").string()),
        backend_env_("GDK_BACKEND", "x11"),
        bridge_env_("NO_AT_BRIDGE", std::nullopt) {
    fs::create_directory(dir_.path() / "run");
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
  }
  void SetUp() override { ASSERT_TRUE(desktop_.ready()) << desktop_.why_not(); }

  std::expected<HookExecutionResult, Error> run_insert_list() {
    const toml::table config = toml::parse(
        "[event.hooks.transcribe]\n"
        "stop_insert = ['stash', 'copy', 'paste', 'sleep 120', 'unstash']\n");
    return run_stop_hooks_with_transcript(config, "insert", "dictated words", false);
  }
  std::string log() const { return hooks_test::read_file(dir_.path() / "run" / "hooks.log"); }

  hooks_test::TempDir dir_;
  ScopedEnv wayland_env_;
  ScopedEnv runtime_env_;
  ScopedEnv backend_env_;
  ScopedEnv bridge_env_;
  hooks_test::AccessibleDesktop desktop_;
};

TEST_F(AccessiblePaste, AConfirmedPasteIntoAGtkEntryRestoresTheClipboard) {
  ASSERT_TRUE(desktop_.start_target({"--line", "note: "}));
  ClipboardSession{}.execute_builtin("copy", "previous");
  const auto result = run_insert_list();
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  EXPECT_EQ(desktop_.target_text(), "note: dictated words");
  EXPECT_EQ(clipboard_text(), "previous");
  EXPECT_EQ(log().find("unstash skipped"), std::string::npos) << log();
}

// Not a known terminal by its window class: the accessible terminal role alone chooses
// Control+Shift+V, and the target (which pastes only on that) shows the transcript.
TEST_F(AccessiblePaste, AFocusedObjectWithTheTerminalRoleGetsControlShiftV) {
  ASSERT_TRUE(desktop_.start_target({"--terminal", "yes"}));
  ASSERT_FALSE(is_terminal_window_class(focused_x11_window_class()));
  const auto pid = focused_x11_window().pid;
  ASSERT_TRUE(pid.has_value());
  const auto focused = FocusedAccessible::of_process(*pid);
  ASSERT_TRUE(focused.has_value());
  EXPECT_TRUE(focused->is_terminal());

  ClipboardSession{}.execute_builtin("copy", "previous");
  const auto result = run_insert_list();
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  EXPECT_EQ(desktop_.target_text(), "dictated words");
  EXPECT_EQ(clipboard_text(), "previous");
}

// A field whose text reads back but never shows the transcript (it refuses pastes): the paste is
// not confirmed and the transcript stays for the user to paste by hand.
TEST_F(AccessiblePaste, AFieldThatDoesNotShowThePasteKeepsTheTranscriptOnTheClipboard) {
  ASSERT_TRUE(desktop_.start_target({"--line", "note: ", "--paste", "no"}));
  ClipboardSession{}.execute_builtin("copy", "previous");
  const auto result = run_insert_list();
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  EXPECT_EQ(desktop_.target_text(), "note: ");
  EXPECT_EQ(clipboard_text(), "dictated words");
  EXPECT_NE(log().find("unstash skipped: the paste could not be confirmed (the field does not show it)"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("dictated"), std::string::npos) << log();
}

}  // namespace
}  // namespace hooks
