// The paste on a Wayland desktop: a headless sway (the shared fixture) with the accessibility bus,
// the real daemon's stop hooks copying with the real wl-copy and pressing the paste keys through
// the compositor's virtual keyboard, into a foot terminal (Control+Shift+V, by its application id)
// and a GTK 3 entry on Wayland (Control+V, confirmed by reading the entry back). And a compositor
// without virtual keyboards (as GNOME's and KDE's): the transcript stays on the clipboard and
// hooks.log says why. libatspi connects once per process, so each of these tests needs a process
// of its own (as ctest runs them).
#include <gtest/gtest.h>
#include <wayland-server.h>

#include <thread>

#include "accessible_desktop.h"
#include "daemon_test_support.h"
#include "hooks/clipboard.h"
#include "hooks/hooks.h"
#include "hooks_test_support.h"
#include "parly_testing/session_bus.h"
#include "parly_testing/wayland_desktop.h"
#include "parly_wayland/virtual_keyboard.h"

namespace hooks {
namespace {

namespace fs = std::filesystem;
using hooks_test::ScopedEnv;

TEST(PasteKeysChoice, TheVirtualKeyboardOnAWaylandSessionXTestElsewhere) {
  struct Case {
    const char* wayland;
    const char* display;
    const char* session;
    PasteKeys expected;
  };
  const Case cases[] = {
      {nullptr, ":0", "x11", PasteKeys::kXTest},
      {nullptr, ":0", nullptr, PasteKeys::kXTest},
      {"", ":0", "wayland", PasteKeys::kXTest},  // no Wayland socket named: nothing to press keys on
      {nullptr, nullptr, "wayland", PasteKeys::kXTest},
      {"wayland-0", nullptr, nullptr, PasteKeys::kWaylandVirtualKeyboard},  // Wayland without XWayland
      {"wayland-0", "", "x11", PasteKeys::kWaylandVirtualKeyboard},
      {"wayland-0", ":0", "wayland", PasteKeys::kWaylandVirtualKeyboard},  // with XWayland
      {"wayland-0", ":0", "x11", PasteKeys::kXTest},  // an X session that also names a Wayland socket
      {"wayland-0", ":0", nullptr, PasteKeys::kXTest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paste_keys_for(c.wayland, c.display, c.session), c.expected)
        << (c.wayland ? c.wayland : "-") << " " << (c.display ? c.display : "-") << " "
        << (c.session ? c.session : "-");
  }
}

std::optional<std::string> wayland_clipboard() {
  return capture_output_bounded({"wl-paste", "--no-newline"}, std::chrono::seconds(10));
}

bool wayland_copy(const std::string& text) {
  ClipboardSession session(ClipboardTool::kWlClipboard);
  return session.execute_builtin("copy", text).has_value();
}

class WaylandDesktopPaste : public ::testing::Test {
 protected:
  WaylandDesktopPaste()
      : locale_env_("LC_ALL", "C.UTF-8"),
        backend_env_("GDK_BACKEND", "wayland"),
        bridge_env_("NO_AT_BRIDGE", std::nullopt),
        runtime_env_("PARLY_RUNTIME_DIR", (dir_.path() / "rt").string()) {}

  void SetUp() override {
    if (!desktop_.running()) GTEST_SKIP() << desktop_.skipReason();
    ASSERT_TRUE(bus_.running()) << "dbus-daemon gave no address";
    ASSERT_TRUE(bus_.startAccessibilityBus());
    // GTK looks for the accessibility bus once, at start: it must be on the session bus first.
    ASSERT_TRUE(parly_testing::eventually(
        [] {
          return capture_output_bounded(
                     {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"},
                     std::chrono::seconds(5))
                     .value_or("")
                     .find("boolean true") != std::string::npos;
        },
        std::chrono::seconds(20)));
    // The seat's keyboard, there before any window, as a user's keyboard is: the headless
    // compositor has none of its own, and a client only listens for keys on a seat that has one.
    seat_keyboard_ = std::make_unique<parly::wayland::VirtualKeyboard>();
    ASSERT_TRUE(seat_keyboard_->available());
    hooks_test::write_file(dir_.path() / "config.toml",
                           "[event.hooks.transcribe]\n"
                           "stop_insert = ['stash', 'copy', 'paste', 'sleep 120', 'unstash']\n");
  }
  void TearDown() override {
    if (target_.in >= 0) ::close(target_.in);
    if (target_.out >= 0) ::close(target_.out);
    target_.in = target_.out = -1;
    hooks_test::stop_program(target_.pid);
    hooks_test::stop_program(terminal_);
  }

  // The real daemon, on this desktop and its buses, whose recordings hear `transcript`.
  std::unique_ptr<daemon_test::SpawnedDaemon> start_daemon(const std::string& transcript) {
    auto daemon = std::make_unique<daemon_test::SpawnedDaemon>(
        dir_.path(), std::map<std::string, std::string>{{"PARLY_TEST_TRANSCRIPT", transcript},
                                                        {"WAYLAND_DISPLAY", desktop_.socket().string()},
                                                        {"XDG_SESSION_TYPE", "wayland"},
                                                        {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}});
    EXPECT_TRUE(daemon->start()) << daemon->err();
    return daemon;
  }
  // One dictation with the insert entry's stop list; the stop's answer.
  parly::daemon::DaemonResponse dictate(const daemon_test::SpawnedDaemon& daemon) {
    EXPECT_TRUE(daemon.ask({.cmd = "transcribe_start"}).ok);
    return daemon.ask({.cmd = "transcribe_stop", .mode = "insert"});
  }
  std::string hooks_log() const { return hooks_test::read_file(dir_.path() / "rt" / "hooks.log"); }

  hooks_test::TempDir dir_;
  ScopedEnv locale_env_;
  ScopedEnv backend_env_;
  ScopedEnv bridge_env_;
  ScopedEnv runtime_env_;
  parly_testing::WaylandDesktop desktop_;
  parly_testing::PrivateSessionBus bus_;
  std::unique_ptr<parly::wayland::VirtualKeyboard> seat_keyboard_;
  hooks_test::PipedProgram target_;
  pid_t terminal_ = -1;
  std::string buffer_;
};

TEST_F(WaylandDesktopPaste, TheStopPastesIntoATerminalWithControlShiftVAndKeepsTheTranscript) {
  const fs::path typed = dir_.path() / "typed.txt";
  // foot's own application id, a known terminal; its shell writes every line it reads to a file.
  terminal_ = parly_testing::spawnProgram({"foot", "sh", "-c", "stty -echo; exec cat > " + typed.string()});
  ASSERT_GT(terminal_, 0);
  ASSERT_TRUE(desktop_.waitForFocus(terminal_)) << desktop_.log();
  ASSERT_TRUE(wayland_copy("previous"));
  const auto daemon = start_daemon("dictated words");
  const auto stop = dictate(*daemon);
  ASSERT_TRUE(stop.ok) << stop.error.value_or("");
  EXPECT_EQ(stop.transcript, "dictated words");
  // Enter, as the user would, so the terminal hands the line to its shell.
  ASSERT_TRUE(seat_keyboard_->type_text(U"\n"));
  EXPECT_TRUE(parly_testing::eventually([&] { return hooks_test::read_file(typed) == "dictated words\n"; }))
      << hooks_test::read_file(typed);
  // A terminal has no accessible text to read back: the transcript is not taken away again.
  EXPECT_EQ(wayland_clipboard(), "dictated words");
  const std::string log = hooks_log();
  EXPECT_NE(log.find("unstash skipped: the paste could not be confirmed (no accessible text to read back)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("dictated"), std::string::npos) << log;
}

TEST_F(WaylandDesktopPaste, TheStopPastesIntoAGtkEntryConfirmsItAndRestoresTheClipboard) {
  target_ = hooks_test::start_piped({PARLY_GTK_TARGET_BIN, "--line", "note: "});
  const auto ready = hooks_test::read_line(target_.out, buffer_, std::chrono::seconds(60));
  ASSERT_TRUE(ready && ready->starts_with("ready ")) << desktop_.log();
  const pid_t pid = std::stoi(ready->substr(6));
  ASSERT_TRUE(desktop_.waitForFocus(pid));
  // The entry is the focused object of the active frame on the accessibility bus before the stop.
  ASSERT_TRUE(parly_testing::eventually([] { return FocusedAccessible::of_active_frame(std::nullopt).has_value(); },
                                        std::chrono::seconds(60)));
  ASSERT_TRUE(wayland_copy("previous"));
  const auto daemon = start_daemon("dictated words");
  const auto stop = dictate(*daemon);
  ASSERT_TRUE(stop.ok) << stop.error.value_or("");
  const std::string dump = "dump\n";
  ASSERT_EQ(::write(target_.in, dump.data(), dump.size()), static_cast<ssize_t>(dump.size()));
  const auto line = hooks_test::read_line(target_.out, buffer_);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(nlohmann::json::parse(*line)["line"]["text"], "note: dictated words");
  EXPECT_EQ(wayland_clipboard(), "previous");
  EXPECT_EQ(hooks_log().find("unstash skipped"), std::string::npos) << hooks_log();
}

// A compositor without virtual keyboards, as GNOME's and KDE Plasma's are: here a bare Wayland
// server of the test's own, with a seat and nothing more (no such desktop runs on this machine),
// and the clipboard tools as recording stand-ins (they need a clipboard the bare server lacks).
class BareCompositor {
 public:
  explicit BareCompositor(const fs::path& socket) : display_(wl_display_create()) {
    if (display_ == nullptr) return;
    wl_global_create(display_, &wl_seat_interface, 1, nullptr, &BareCompositor::bind_seat);
    if (wl_display_add_socket(display_, socket.c_str()) != 0) return;
    running_ = true;
    thread_ = std::thread([this] { wl_display_run(display_); });
  }
  ~BareCompositor() {
    if (thread_.joinable()) {
      wl_display_terminate(display_);
      thread_.join();
    }
    if (display_ != nullptr) wl_display_destroy(display_);
  }
  bool running() const { return running_; }

 private:
  static void bind_seat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
    wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  }
  wl_display* display_;
  bool running_ = false;
  std::thread thread_;
};

TEST(WaylandDesktopPasteWithoutVirtualKeyboard, TheTranscriptStaysOnTheClipboardAndTheLogSaysWhy) {
  hooks_test::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path calls = dir.path() / "calls";
  fs::create_directories(bin);
  fs::create_directories(calls);
  hooks_test::write_recorder(bin, "wl-copy", calls, true);
  hooks_test::write_recorder(bin, "wl-paste", calls, false,
                             "case \"$*\" in\n"
                             "  '--list-types') printf 'text/plain\\n' ;;\n"
                             "  *) printf 'previous' ;;\n"
                             "esac\n");
  const ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  const ScopedEnv runtime("PARLY_RUNTIME_DIR", (dir.path() / "rt").string());
  const ScopedEnv display("DISPLAY", std::nullopt);
  const ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  const fs::path socket = dir.path() / "wayland-bare";
  BareCompositor compositor(socket);
  ASSERT_TRUE(compositor.running());
  const ScopedEnv wayland("WAYLAND_DISPLAY", socket.string());

  const auto result =
      execute_actions("transcribe.stop_insert", "insert", "dictated words", {"stash", "copy", "paste", "unstash"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().chain(),
            "paste needs a Wayland compositor with a virtual keyboard: the compositor offers no virtual keyboard "
            "(zwp_virtual_keyboard_manager_v1)");
  // The list, the read and the copy; the failed paste ends the run before the restore.
  const auto recorded = hooks_test::recorded_calls(calls);
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[2].program, "wl-copy");
  EXPECT_EQ(recorded[2].stdin_text, "dictated words");
  const std::string log = hooks_test::read_file(dir.path() / "rt" / "hooks.log");
  EXPECT_NE(log.find("paste skipped: the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1); "
                     "the transcript stays on the clipboard"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("dictated"), std::string::npos) << log;
}

}  // namespace
}  // namespace hooks
