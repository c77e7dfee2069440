// Keys on a real Wayland desktop: the virtual keyboard types into a terminal (foot), a Qt field and
// a GTK 3 field on a headless sway, characters outside any keyboard layout included, takes words
// back with BackSpace, and pastes what wl-copy holds with the terminals' Control+Shift+V.
#include <QProcess>
#include <fstream>
#include <gtest/gtest.h>

#include "parly_app_testing/desktop_session.h"
#include "parly_app_testing/wait.h"
#include "parly_app_testing/wayland_desktop.h"
#include "parly_platform/desktop/linux/wayland_key_synth.h"

namespace parly::platform {
namespace {

namespace fs = std::filesystem;
using parly_app_testing::TextTarget;
using parly_app_testing::WaylandDesktop;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WaylandKeySynthWithoutDesktopTest, NoCompositorMeansUnavailable) {
  parly_testing::ScopedEnv display("WAYLAND_DISPLAY", "/nonexistent/wayland-9");
  WaylandKeySynth keys;
  EXPECT_FALSE(keys.available());
  EXPECT_FALSE(keys.typeText(U"x").has_value());
}

class WaylandDesktopKeySynthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_.running()) GTEST_SKIP() << desktop_.skipReason();
    // The seat's keyboard, there before any window, as a user's keyboard is: the headless
    // compositor has none of its own, and a client only listens for keys on a seat that has one.
    seatKeyboard_ = std::make_unique<WaylandKeySynth>();
    ASSERT_TRUE(seatKeyboard_->available());
  }

  // A foot terminal whose shell writes every line it reads to a file.
  bool startTerminal() {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", "C.UTF-8");
    terminal_.setProcessEnvironment(env);
    terminal_.setStandardOutputFile(QProcess::nullDevice());
    terminal_.setStandardErrorFile(QProcess::nullDevice());
    const QString command = "stty -echo; exec cat > " + QString::fromStdString(typed_.string());
    terminal_.start("foot", {"--app-id", "parly-test-foot", "sh", "-c", command});
    return terminal_.waitForStarted(10000) && desktop_.waitForFocus(terminal_.processId());
  }
  void TearDown() override {
    if (terminal_.state() != QProcess::NotRunning) {
      terminal_.terminate();
      if (!terminal_.waitForFinished(10000)) terminal_.kill();
      terminal_.waitForFinished(5000);
    }
  }
  bool typedReads(const std::string& text) {
    return parly_app_testing::waitUntil([&] { return readFile(typed_) == text; });
  }

  WaylandDesktop desktop_;
  std::unique_ptr<WaylandKeySynth> seatKeyboard_;
  parly_testing::TempDir dir_{"parly-typed"};
  fs::path typed_ = dir_.path() / "typed.txt";
  QProcess terminal_;
};

TEST_F(WaylandDesktopKeySynthTest, TypesIntoATerminalWithCharactersOutsideTheLayout) {
  ASSERT_TRUE(startTerminal()) << desktop_.log();
  WaylandKeySynth keys;
  ASSERT_TRUE(keys.available());
  std::vector<std::pair<unsigned, bool>> sent;
  keys.setKeyEventObserver([&](unsigned keycode, bool pressed) { sent.emplace_back(keycode, pressed); });
  ASSERT_TRUE(keys.typeText(U"Grüße, señor € ✓ wrongg"));
  ASSERT_TRUE(keys.backspace(1));
  ASSERT_TRUE(keys.typeText(U"\n"));
  EXPECT_TRUE(typedReads("Grüße, señor € ✓ wrong\n")) << readFile(typed_);
  // Every key went down and up, reported in order.
  ASSERT_FALSE(sent.empty());
  for (std::size_t i = 0; i + 1 < sent.size(); i += 2) {
    EXPECT_TRUE(sent[i].second);
    EXPECT_FALSE(sent[i + 1].second);
    EXPECT_EQ(sent[i].first, sent[i + 1].first);
  }
}

TEST_F(WaylandDesktopKeySynthTest, PastesTheClipboardIntoATerminalWithControlShiftV) {
  ASSERT_TRUE(startTerminal()) << desktop_.log();
  QProcess copy;
  copy.start("wl-copy", {"pasted words"});
  ASSERT_TRUE(copy.waitForFinished(30000));
  ASSERT_EQ(copy.exitCode(), 0);
  WaylandKeySynth keys;
  ASSERT_TRUE(keys.paste(true));
  ASSERT_TRUE(keys.typeText(U"\n"));
  EXPECT_TRUE(typedReads("pasted words\n")) << readFile(typed_);
}

TEST_F(WaylandDesktopKeySynthTest, TypesIntoAQtFieldAndAGtkField) {
  for (const char* program : {PARLY_TEXT_TARGET, PARLY_GTK_TARGET}) {
    TextTarget target({"--line", "note:"}, "wayland", program);
    ASSERT_TRUE(target.started()) << program;
    ASSERT_TRUE(desktop_.waitForFocus(target.pid())) << program;
    WaylandKeySynth keys;
    ASSERT_TRUE(keys.typeText(U" café"));
    // A BackSpace after the keymap changed: GTK 3 matches it against the first keymap it saw.
    ASSERT_TRUE(keys.typeText(U" ✓x"));
    ASSERT_TRUE(keys.backspace(1));
    EXPECT_TRUE(parly_app_testing::waitUntil([&] { return target.text("line") == "note: café ✓"; }))
        << program << ": " << target.text("line").toStdString();
  }
}

}  // namespace
}  // namespace parly::platform
