// Global shortcuts on a desktop that gives applications none (Wayland without the GlobalShortcuts
// portal): the user binds `Parly --shortcut <entry id>` in the desktop's own shortcut settings, and
// that short-lived process hands the press to the running instance over a Unix socket in the
// application's private runtime folder. The instance answers a request by replaying the entry's
// trigger (its key combination, or the double tap of its modifier) to its raw-key listeners and
// its registered combinations, so the layers above see the trigger they listen for.
//
// A request is one line: "trigger <id>" (press and release), "press <id>" or "release <id>" (the
// two halves, for a desktop that runs one command at the key's press and one at its release; the
// entry fires at the release). The answer is one line: "ok", "unknown" (no entry of that id with a
// trigger), "paused" (a shortcut is being recorded) or "invalid". Only processes of the same user
// are answered.
//
// Connections are read on a thread of the listener's own, never on the GUI thread: each request
// has one second in all to arrive and at most 256 bytes (a peer that dawdles or sends more gets
// "invalid"), and only a complete line is handed to the GUI thread, which answers it.
#pragma once

#include <QObject>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "parly_platform/hotkeys/global_hotkeys.h"
#include "parly_platform/hotkeys/raw_key_events.h"
#include "parly_platform/hotkeys/shortcut_registry.h"

namespace parly::platform {

enum class ShortcutCommandPhase { trigger, press, release };

struct ShortcutCommandRequest {
  ShortcutCommandPhase phase = ShortcutCommandPhase::trigger;
  std::string entryID;
  friend bool operator==(const ShortcutCommandRequest&, const ShortcutCommandRequest&) = default;
};

// Entry ids are 1 to 128 printable ASCII characters without spaces.
bool isValidShortcutEntryID(std::string_view id);
// The request line without its newline; nothing for anything else.
std::optional<ShortcutCommandRequest> parseShortcutCommandRequest(std::string_view line);
std::string formatShortcutCommandRequest(const ShortcutCommandRequest& request);
// The command line after the program name: "--shortcut <id>" with an optional "--press" or
// "--release". Nothing when the first argument is not "--shortcut"; the usage line (of kind
// `invalid_input`) when it is but the rest is wrong.
std::optional<std::expected<ShortcutCommandRequest, common::Error>> parseShortcutCommandLine(
    const std::vector<std::string>& arguments);

// The key events that stand for an entry's trigger, in its two halves.
struct ShortcutReplay {
  std::vector<RawKeyEvent> press;
  std::vector<RawKeyEvent> release;
};
// The combination's key pressed and released with its modifiers held.
ShortcutReplay chordReplay(const RecordedShortcut& shortcut);
// Two clean taps of a modifier whose modifier word while down is `downWord`; all in the release
// half (a double tap has no press of its own).
ShortcutReplay modifierDoubleTapReplay(std::uint32_t downWord);

class ShortcutCommandListener final : public QObject, public IGlobalHotkeys, public IRawKeyEvents {
  Q_OBJECT

 public:
  // The entry's trigger, or nothing for an unknown entry or one without a trigger.
  using Resolver = std::function<std::optional<ShortcutReplay>(const std::string& entryID)>;

  // Listens on the socket path (a stale socket left there is replaced: the caller holds the
  // single-instance lock). Unavailable when the socket cannot be made.
  ShortcutCommandListener(std::filesystem::path socketPath, Resolver resolver);
  ~ShortcutCommandListener() override;

  bool available() const override { return fd_ >= 0; }
  std::expected<HotkeyHandle, HotkeyRegistrationError> registerHotkey(std::int64_t carbonKeyCode,
                                                                      std::uint32_t carbonModifiers,
                                                                      std::function<void()> onRelease) override;
  void unregisterHotkey(HotkeyHandle handle) override;
  void setSuspended(bool suspended) override { suspended_ = suspended; }
  bool suspended() const override { return suspended_; }

  std::expected<RawKeyListenerId, RawInputUnavailable> addListener(
      std::function<void(const RawKeyEvent&)> listener) override;
  void removeListener(RawKeyListenerId id) override;

  // One request as the socket delivers it; its answer line. Tests may call it.
  std::string handleRequest(std::string_view line);
  const std::filesystem::path& socketPath() const { return path_; }

 private:
  struct Registration {
    std::int64_t keyCode = 0;
    std::uint32_t modifiers = 0;
    std::function<void()> onRelease;
  };
  class ConnectionReader;
  void answer(std::uint64_t connection, const std::string& line);
  void replay(const std::vector<RawKeyEvent>& events);

  std::filesystem::path path_;
  Resolver resolver_;
  int fd_ = -1;
  std::unique_ptr<ConnectionReader> reader_;
  bool suspended_ = false;
  HotkeyHandle nextHandle_ = 1;
  std::map<HotkeyHandle, Registration> registrations_;
  RawKeyListenerId nextListener_ = 1;
  std::map<RawKeyListenerId, std::function<void(const RawKeyEvent&)>> listeners_;
};

// The whole time a request may take to arrive, and its longest line.
inline constexpr std::chrono::milliseconds kShortcutRequestDeadline{1000};
inline constexpr std::size_t kShortcutRequestMaxBytes = 256;

// The `Parly --shortcut` side: sends the request to the instance listening on the path and returns
// its answer line; the failure when no instance answers (of kind `unreachable` when none listens).
std::expected<std::string, common::Error> sendShortcutCommand(const std::filesystem::path& socketPath,
                                                              const ShortcutCommandRequest& request);

}  // namespace parly::platform
