// The RemoteDesktop portal's keyboard against the test fixture's portal on a private session bus:
// the keys of a dictation reach it in order as keysyms, the restore token the desktop hands out is
// kept with a real Secret Service (GNOME Keyring on the test's bus) and carried by the next
// session's SelectDevices, never logged; with no Secret Service it is kept for the process only and
// the log says so; a refused Start, or a session the desktop closes, leaves the keys to the
// Wayland virtual keyboard, which types them into a terminal on a headless sway. And the real
// portal of KDE Plasma under a headless KWin, where its packages are installed.
#include "parly_platform/desktop/linux/portal_key_synth.h"
#include "parly_platform/session/session_backends.h"

#include <QProcess>
#include <fstream>
#include <optional>
#include <gtest/gtest.h>

#include "parly_app_testing/bus_client.h"
#include "parly_app_testing/desktop_session.h"
#include "parly_app_testing/kde_desktop.h"
#include "parly_app_testing/portal_service.h"
#include "parly_app_testing/secret_service.h"
#include "parly_app_testing/session_bus.h"
#include "parly_app_testing/wait.h"
#include "parly_app_testing/wayland_desktop.h"

namespace parly::platform {
namespace {

namespace fs = std::filesystem;
using parly_app_testing::waitUntil;
using Events = std::vector<PortalKeyEvent>;

constexpr std::uint32_t kReturn = 0xff0d;
constexpr std::uint32_t kBackSpace = 0xff08;
constexpr std::uint32_t kShiftL = 0xffe1;
constexpr std::uint32_t kControlL = 0xffe3;

TEST(PortalKeysymTest, EveryCharacterHasAKeysym) {
  struct Case {
    char32_t codePoint;
    std::uint32_t keysym;
  };
  const Case cases[] = {
      {U'a', 0x61},
      {U'Z', 0x5a},
      {U' ', 0x20},
      {U'~', 0x7e},
      {U'\u00a0', 0xa0},
      {U'é', 0xe9},
      {U'ÿ', 0xff},
      {U'€', 0x010020ac},
      {U'✓', 0x01002713},
      {U'Ā', 0x01000100},
      {U'😀', 0x0101f600},
      {U'\n', kReturn},
      {U'\r', kReturn},
      {U'\t', 0xff09},
      {U'\x01', 0},
      {U'\x7f', 0},
      {U'\u0085', 0},
      {char32_t(0xd800), 0},
      {char32_t(0x110000), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portalKeysymForCodePoint(c.codePoint), c.keysym) << std::hex << static_cast<std::uint32_t>(c.codePoint);
  }
}

// Where the log lines the synthesiser writes go.
struct Notes {
  std::vector<std::string> lines;
  PortalKeySynth::Note sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  bool has(const std::string& text) const {
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string all() const {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
  }
};

class PortalKeySynthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.running());
    portal_ = std::make_unique<parly_app_testing::PortalService>(bus_.address());
    ASSERT_TRUE(portal_->registered());
    client_ = std::make_unique<parly_app_testing::BusClient>(bus_.address());
    ASSERT_TRUE(client_->isConnected());
  }
  void TearDown() override {
    client_.reset();
    portal_.reset();
  }

  // A synthesiser as the program makes it, the virtual keyboard out of reach unless `fallback`.
  std::unique_ptr<PortalKeySynth> makeKeys(Notes& notes, std::unique_ptr<WaylandKeySynth> fallback = nullptr) {
    return std::make_unique<PortalKeySynth>(*client_, std::move(fallback),
                                            std::make_unique<SecretServiceRestoreTokenStore>(), notes.sink());
  }

  std::optional<parly_testing::ScopedEnv> noCompositor_{std::in_place, "WAYLAND_DISPLAY", "/nonexistent/wayland-9"};
  parly_app_testing::PrivateSessionBus bus_;
  std::unique_ptr<parly_app_testing::PortalService> portal_;
  std::unique_ptr<parly_app_testing::BusClient> client_;
};

TEST_F(PortalKeySynthTest, TheKeysOfADictationReachThePortalInOrder) {
  Notes notes;
  auto keys = makeKeys(notes);
  // Nothing types before the desktop has allowed the keyboard.
  EXPECT_FALSE(keys->typeText(U"early"));
  ASSERT_TRUE(waitUntil([&] { return keys->phase() == PortalKeySynth::Phase::allowed; })) << notes.all();
  EXPECT_TRUE(keys->available());
  std::vector<std::pair<unsigned, bool>> observed;
  keys->setKeyEventObserver([&](unsigned key, bool pressed) { observed.emplace_back(key, pressed); });

  ASSERT_TRUE(keys->typeText(U"Hé €x"));
  ASSERT_TRUE(keys->backspace(2));
  ASSERT_TRUE(keys->typeText(U"😀\n"));
  ASSERT_TRUE(keys->paste(true));
  ASSERT_TRUE(keys->paste(false));
  const Events expected{
      {0x48, true},        {0x48, false},       {0xe9, true},        {0xe9, false},       {0x20, true},
      {0x20, false},       {0x010020ac, true},  {0x010020ac, false}, {0x78, true},        {0x78, false},
      {kBackSpace, true},  {kBackSpace, false}, {kBackSpace, true},  {kBackSpace, false}, {0x0101f600, true},
      {0x0101f600, false}, {kReturn, true},     {kReturn, false},    {kControlL, true},   {kShiftL, true},
      {0x76, true},        {0x76, false},       {kShiftL, false},    {kControlL, false},  {kControlL, true},
      {0x76, true},        {0x76, false},       {kControlL, false},
  };
  // Every call was answered before it returned: the portal has them all.
  EXPECT_EQ(portal_->keysyms(), expected);
  ASSERT_EQ(observed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(observed[i].first, expected[i].first) << i;
    EXPECT_EQ(observed[i].second, expected[i].second) << i;
  }

  // The keyboard only, kept until the user revokes it; no token to restore on a first start.
  const auto selections = portal_->selections();
  ASSERT_EQ(selections.size(), 1u);
  EXPECT_EQ(selections[0].types, 1u);
  EXPECT_EQ(selections[0].persistMode, 2u);
  EXPECT_EQ(selections[0].restoreToken, "");
  // No Secret Service runs on this bus: the token lives as long as the process, and the log says so.
  EXPECT_TRUE(notes.has("the RemoteDesktop portal's keyboard is allowed")) << notes.all();
  EXPECT_TRUE(notes.has("it is kept for this process only")) << notes.all();
  EXPECT_FALSE(notes.has("restore-token-")) << notes.all();
}

TEST_F(PortalKeySynthTest, TheRestoreTokenIsKeptWithTheSecretServiceAndCarriedByTheNextSession) {
  parly_app_testing::SecretServiceDaemon keyring;
  if (!keyring.running()) GTEST_SKIP() << keyring.skipReason();
  Notes first;
  {
    auto keys = makeKeys(first);
    ASSERT_TRUE(waitUntil([&] { return keys->phase() == PortalKeySynth::Phase::allowed; })) << first.all();
  }
  EXPECT_TRUE(first.has("the portal's restore token is kept with the Secret Service")) << first.all();

  // The next start (a new store, as in a new process) hands the desktop that token, and keeps the
  // new one it gets back.
  Notes second;
  {
    auto keys = makeKeys(second);
    ASSERT_TRUE(waitUntil([&] { return keys->phase() == PortalKeySynth::Phase::allowed; })) << second.all();
    ASSERT_TRUE(keys->typeText(U"k"));
  }
  const auto selections = portal_->selections();
  const auto tokens = portal_->restoreTokens();
  ASSERT_EQ(selections.size(), 2u);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(selections[0].restoreToken, "");
  EXPECT_EQ(selections[1].restoreToken, tokens[0]);
  EXPECT_EQ(SecretServiceRestoreTokenStore().load(), tokens[1]);
  EXPECT_EQ(portal_->keysyms(), (Events{{0x6b, true}, {0x6b, false}}));
  for (const auto& token : tokens) {
    EXPECT_FALSE(first.has(token)) << first.all();
    EXPECT_FALSE(second.has(token)) << second.all();
  }
}

TEST_F(PortalKeySynthTest, ARefusedStartLeavesTheKeysToNothingWithoutAVirtualKeyboard) {
  for (const uint code : {1u, 2u}) {
    portal_->setStartResponseCode(code);
    Notes notes;
    auto keys = makeKeys(notes);
    ASSERT_TRUE(waitUntil([&] { return keys->phase() == PortalKeySynth::Phase::refused; })) << code;
    EXPECT_FALSE(keys->available());
    EXPECT_FALSE(keys->typeText(U"x"));
    EXPECT_FALSE(keys->backspace(1));
    EXPECT_TRUE(notes.has("the RemoteDesktop portal gave no keyboard (response " + std::to_string(code)))
        << notes.all();
    EXPECT_TRUE(notes.has("no other way to type keys is available")) << notes.all();
  }
  EXPECT_TRUE(portal_->keysyms().empty());
}

TEST_F(PortalKeySynthTest, ASessionTheDesktopClosesTypesNoMore) {
  Notes notes;
  auto keys = makeKeys(notes);
  ASSERT_TRUE(waitUntil([&] { return keys->phase() == PortalKeySynth::Phase::allowed; })) << notes.all();
  ASSERT_TRUE(keys->typeText(U"a"));
  portal_->closeRemoteSession();
  ASSERT_TRUE(waitUntil([&] { return keys->phase() == PortalKeySynth::Phase::refused; })) << notes.all();
  EXPECT_TRUE(notes.has("(the desktop closed its session)")) << notes.all();
  EXPECT_FALSE(keys->typeText(U"b"));
  EXPECT_EQ(portal_->keysyms(), (Events{{0x61, true}, {0x61, false}}));
}

TEST_F(PortalKeySynthTest, APortalWithoutRemoteDesktopIsARefusal) {
  portal_->withdraw("org.freedesktop.portal.RemoteDesktop");
  Notes notes;
  auto keys = makeKeys(notes);
  ASSERT_TRUE(waitUntil([&] { return keys->phase() == PortalKeySynth::Phase::refused; }));
  EXPECT_TRUE(notes.has("its CreateSession failed with org.freedesktop.DBus.Error.UnknownInterface")) << notes.all();
}

TEST_F(PortalKeySynthTest, TheSessionSeesWhichInterfacesThePortalOffers) {
  parly_testing::ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
  auto facts = currentSessionFacts(*client_);
  EXPECT_TRUE(facts.portalGlobalShortcuts);
  EXPECT_TRUE(facts.portalRemoteDesktop);
  EXPECT_EQ(chooseSessionBackends(facts).keys, KeyBackend::portalRemoteDesktop);
  portal_->withdraw("org.freedesktop.portal.RemoteDesktop");
  facts = currentSessionFacts(*client_);
  EXPECT_TRUE(facts.portalGlobalShortcuts);
  EXPECT_FALSE(facts.portalRemoteDesktop);
  EXPECT_EQ(chooseSessionBackends(facts).keys, KeyBackend::waylandVirtualKeyboard);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

class WaylandDesktopPortalKeySynthTest : public PortalKeySynthTest {
 protected:
  void SetUp() override {
    noCompositor_.reset();
    desktop_ = std::make_unique<parly_app_testing::WaylandDesktop>();
    if (!desktop_->running()) GTEST_SKIP() << desktop_->skipReason();
    PortalKeySynthTest::SetUp();
    // The seat's keyboard, there before any window, as a user's keyboard is.
    seatKeyboard_ = std::make_unique<WaylandKeySynth>();
    ASSERT_TRUE(seatKeyboard_->available());
  }
  void TearDown() override {
    if (terminal_.state() != QProcess::NotRunning) {
      terminal_.terminate();
      if (!terminal_.waitForFinished(10000)) terminal_.kill();
      terminal_.waitForFinished(5000);
    }
    PortalKeySynthTest::TearDown();
  }

  std::unique_ptr<parly_app_testing::WaylandDesktop> desktop_;
  std::unique_ptr<WaylandKeySynth> seatKeyboard_;
  parly_testing::TempDir dir_{"parly-typed"};
  QProcess terminal_;
};

TEST_F(WaylandDesktopPortalKeySynthTest, ARefusedStartFallsBackToTheVirtualKeyboard) {
  const fs::path typed = dir_.path() / "typed.txt";
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("LC_ALL", "C.UTF-8");
  terminal_.setProcessEnvironment(env);
  terminal_.setStandardOutputFile(QProcess::nullDevice());
  terminal_.setStandardErrorFile(QProcess::nullDevice());
  terminal_.start("foot", {"--app-id", "parly-test-foot", "sh", "-c",
                           QString::fromStdString("stty -echo; exec cat > '" + typed.string() + "'")});
  ASSERT_TRUE(terminal_.waitForStarted(10000));
  ASSERT_TRUE(desktop_->waitForFocus(terminal_.processId())) << desktop_->log();

  portal_->setStartResponseCode(1);
  Notes notes;
  auto keys = makeKeys(notes, std::make_unique<WaylandKeySynth>());
  ASSERT_TRUE(waitUntil([&] { return keys->phase() == PortalKeySynth::Phase::refused; }));
  EXPECT_TRUE(
      notes.has("the RemoteDesktop portal gave no keyboard (response 1, the user declined); keys go "
                "through the Wayland virtual keyboard"))
      << notes.all();
  EXPECT_TRUE(keys->available());
  ASSERT_TRUE(keys->typeText(U"señor ✓x"));
  ASSERT_TRUE(keys->backspace(1));
  ASSERT_TRUE(keys->typeText(U"\n"));
  EXPECT_TRUE(waitUntil([&] { return readFile(typed) == "señor ✓\n"; })) << readFile(typed);
  EXPECT_TRUE(portal_->keysyms().empty());
}

// The real portal of KDE Plasma (xdg-desktop-portal with its KDE backend) under a headless KWin.
class WaylandDesktopKdePortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.running());
    kde_ = std::make_unique<parly_app_testing::KdeDesktop>();
    if (!kde_->running()) GTEST_SKIP() << kde_->skipReason();
    client_ = std::make_unique<parly_app_testing::BusClient>(bus_.address());
    ASSERT_TRUE(client_->isConnected());
  }
  void TearDown() override {
    client_.reset();
    kde_.reset();
  }

  parly_app_testing::PrivateSessionBus bus_;
  std::unique_ptr<parly_app_testing::KdeDesktop> kde_;
  std::unique_ptr<parly_app_testing::BusClient> client_;
};

TEST_F(WaylandDesktopKdePortalTest, TheSessionFindsThePortalAndItsKeyboardTypesIntoAQtField) {
  const auto facts = currentSessionFacts(*client_);
  EXPECT_TRUE(facts.portalGlobalShortcuts);
  EXPECT_TRUE(facts.portalRemoteDesktop);
  EXPECT_EQ(chooseSessionBackends(facts).keys, KeyBackend::portalRemoteDesktop);

  parly_app_testing::TextTarget target({"--line", "note:"}, "wayland");
  ASSERT_TRUE(target.started()) << kde_->logs();
  ASSERT_TRUE(waitUntil([&] { return target.dump()["mainActive"].toBool(); })) << kde_->logs();
  Notes notes;
  PortalKeySynth keys(*client_, nullptr, std::make_unique<SecretServiceRestoreTokenStore>(), notes.sink());
  ASSERT_TRUE(waitUntil([&] { return keys.phase() != PortalKeySynth::Phase::asking; })) << kde_->logs();
  ASSERT_EQ(keys.phase(), PortalKeySynth::Phase::allowed) << notes.all() << kde_->logs();
  // Repeated letters, capitals and punctuation, each an answered call in order.
  ASSERT_TRUE(keys.typeText(U" Hello, all!x"));
  ASSERT_TRUE(keys.backspace(1));
  ASSERT_TRUE(keys.typeText(U" Bye"));
  EXPECT_TRUE(waitUntil([&] { return target.text("line") == "note: Hello, all! Bye"; }))
      << target.text("line").toStdString() << "\n"
      << kde_->logs();
}

}  // namespace
}  // namespace parly::platform
