// Live typing into editors users have, with the same real parts as the end-to-end dictation:
// Mousepad (GTK) and FeatherPad (Qt) on the private desktop, each holding a sentence that ends in a
// full stop. The words go after it with one blank, through the editor's accessible text, and the
// editor's own text is read back over the accessibility bus.
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <fstream>

#include "live_dictation_fixture.h"

namespace parly::app {
namespace {

struct DesktopEditor {
  const char* program;
  QStringList arguments;  // before the file's path
};

void PrintTo(const DesktopEditor& editor, std::ostream* out) {
  *out << editor.program;
}

class LiveDictationDesktopApps : public LiveDictationFixture, public ::testing::WithParamInterface<DesktopEditor> {
 protected:
  void TearDown() override {
    if (editor_.state() != QProcess::NotRunning) {
      editor_.kill();
      editor_.waitForFinished(10000);
    }
    LiveDictationFixture::TearDown();
  }

  // Starts the editor on a file holding `text` and waits until its window is the active one and its
  // text field, holding `text`, has the focus on the accessibility bus.
  std::shared_ptr<platform::ITextElement> openEditor(const DesktopEditor& editor, const std::string& text) {
    const auto file = home_.root() / "note.txt";
    std::ofstream(file) << text;
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove("WAYLAND_DISPLAY");
    env.remove("NO_AT_BRIDGE");
    env.insert("GDK_BACKEND", "x11");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    env.insert("GSETTINGS_BACKEND", "memory");
    editor_.setProcessEnvironment(env);
    editor_.setProgram(QString::fromUtf8(editor.program));
    editor_.setArguments(QStringList(editor.arguments) << QString::fromStdString(file.string()));
    editor_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    editor_.setStandardOutputFile(QProcess::nullDevice());
    editor_.start();
    if (!editor_.waitForStarted(10000)) return nullptr;
    std::shared_ptr<platform::ITextElement> field;
    const bool ready = eventually([&] {
      const auto active = windows_->activeWindow();
      if (!active || active->pid != editor_.processId()) return false;
      auto element = focused_->focusedElement();
      if (!element) return false;
      const auto value = (*element)->text();
      if (!value || !*value || (*value)->toStdString() != text) return false;
      field = *element;
      return true;
    });
    return ready ? field : nullptr;
  }

  QProcess editor_;
};

TEST_P(LiveDictationDesktopApps, TheWordsFollowTheSentenceWithOneBlank) {
  const DesktopEditor editor = GetParam();
  if (QStandardPaths::findExecutable(QString::fromUtf8(editor.program)).isEmpty())
    GTEST_SKIP() << editor.program << " is not installed (scripts/install-deps.sh installs it)";
  auto field = openEditor(editor, "We went home.");
  ASSERT_NE(field, nullptr) << editor.program << " did not show its text on the accessibility bus";
  ASSERT_TRUE(field->setCaret(13));

  const std::string transcript = dictate();
  ASSERT_FALSE(transcript.empty()) << logText();
  const std::string expected = "We went home. " + transcript;
  std::string shown;
  EXPECT_TRUE(eventually([&] {
    const auto value = field->text();
    shown = value && *value ? (*value)->toStdString() : "";
    return shown == expected;
  })) << editor.program
      << ": " << shown << " / " << expected << "\n"
      << logText();
  expectNoWordsInLog(transcript);
}

INSTANTIATE_TEST_SUITE_P(Editors, LiveDictationDesktopApps,
                         ::testing::Values(DesktopEditor{"mousepad", {"--disable-server"}},
                                           DesktopEditor{"featherpad", {"--standalone"}}),
                         [](const ::testing::TestParamInfo<DesktopEditor>& info) {
                           return std::string(info.param.program);
                         });

}  // namespace
}  // namespace parly::app
