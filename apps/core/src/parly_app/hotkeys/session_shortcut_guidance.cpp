/*
 * Turns the session's shortcut and key backends into the sentences shown to the user, and builds
 * the shell command that a desktop runs for a shortcut entry. The command is put together from two
 * words: shortcutProgramWord picks the program word, and boundShortcutCommand adds the entry id,
 * each quoted only where it holds characters outside a small plain set. The texts depend on the
 * arguments alone and are chosen by switching on the backend or testing the session. Only
 * runningShortcutProgramWord reads its surroundings, namely the running executable's path and
 * PATH.
 */
#include "parly_app/hotkeys/session_shortcut_guidance.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

namespace parly::app {

namespace {
// An empty word is not plain, so an empty id ends up as '' and still reaches the program as an
// argument.
bool plainWord(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

// Inside single quotes a shell takes everything literally except the quote itself. Each quote
// therefore closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

constexpr std::string_view kChordsOnly =
    "Wayland shows no application a double tap of a modifier: only key chords work here.";
}  // namespace

platform::ShortcutBackend shortcutDelivery(const platform::SessionBackends& session) {
  return session.shortcuts;
}

// The portal's answer can change the backend that the session alone suggests, so callers that
// already know it should use this overload.
platform::ShortcutBackend shortcutDelivery(const platform::SessionBackends& session, bool portalBound) {
  return platform::effectiveShortcutBackend(session.shortcuts, portalBound);
}

std::string runningShortcutProgramWord() {
  const QString running = QCoreApplication::applicationFilePath();
  // Only the Parly program takes the command (not a test or a helper program around it).
  if (QFileInfo(running).fileName() != QStringLiteral("Parly")) return "Parly";
  // Both paths are made canonical before they are compared, so a link on PATH that leads to this
  // executable still counts as the same program.
  const QString found = QStandardPaths::findExecutable(QStringLiteral("Parly"));
  std::optional<std::string> onPath;
  if (!found.isEmpty()) onPath = QFileInfo(found).canonicalFilePath().toStdString();
  // canonicalFilePath is empty when the file no longer exists at that path; the plain path then
  // stands in, so the word is still built from a real location.
  const QString canonical = QFileInfo(running).canonicalFilePath();
  return shortcutProgramWord((canonical.isEmpty() ? running : canonical).toStdString(), onPath);
}

// `program` goes in as it stands, so it must already be a shell word, such as the result of
// shortcutProgramWord. The id is quoted here: insert gives `Parly --shortcut insert`, my id gives
// `Parly --shortcut 'my id'`.
std::string boundShortcutCommand(std::string_view entryId, std::string_view program) {
  return std::string(program) + " --shortcut " + (plainWord(entryId) ? std::string(entryId) : shellQuoted(entryId));
}

std::string shortcutProgramWord(std::string_view running, std::optional<std::string_view> onPath) {
  // An empty path cannot name a program, so the bare word is the fallback.
  if (running.empty() || (onPath && *onPath == running)) return "Parly";
  // The plain set is that of plainWord plus the slash. /opt/parly/Parly stays as it is, while
  // /opt/My Apps/Parly is quoted because of its space.
  const bool plainPath = std::all_of(running.begin(), running.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/';
  });
  return plainPath ? std::string(running) : shellQuoted(running);
}

std::optional<ShortcutGuidance> shortcutGuidance(platform::ShortcutBackend backend, std::string_view entryId,
                                                 std::string_view program) {
  switch (backend) {
    case platform::ShortcutBackend::boundCommand:
      return ShortcutGuidance{
          boundShortcutCommand(entryId, program),
          "Bind this command to a key chord in your desktop's keyboard settings. " + std::string(kChordsOnly)};
    case platform::ShortcutBackend::portalGlobalShortcuts:
      return ShortcutGuidance{std::nullopt,
                              "Your desktop asks you to confirm this shortcut and may let you change it in its "
                              "settings. Wayland shows no application a double tap of a modifier: the desktop "
                              "binds key chords only."};
    // The backends without guidance are listed rather than put under a default, so a compiler can
    // warn when a new enumerator is not handled here.
    case platform::ShortcutBackend::none:
    case platform::ShortcutBackend::x11Grabs:
      break;
  }
  return std::nullopt;
}

std::string onboardingShortcutText(platform::ShortcutBackend backend) {
  switch (backend) {
    case platform::ShortcutBackend::boundCommand:
      return "Choose a shortcut, then bind the command below to a key chord in your desktop's keyboard settings: "
             "Wayland lets no application see the keyboard, and no double taps of a modifier.";
    case platform::ShortcutBackend::portalGlobalShortcuts:
      return "Choose a key chord, or record your own; your desktop asks you to confirm it. Double taps of a "
             "modifier cannot be seen on Wayland.";
    case platform::ShortcutBackend::none:
    case platform::ShortcutBackend::x11Grabs:
      break;
  }
  return "Choose a shortcut, or record your own.";
}

// The text has two independent halves: the session's key backend picks how typing is described,
// then its shortcut backend picks the closing sentence.
std::optional<std::string> waylandDesktopNeeds(const platform::SessionBackends& session) {
  if (!session.wayland) return std::nullopt;
  std::string text =
      session.keys == platform::KeyBackend::portalRemoteDesktop
          ? "On Wayland, Parly types into fields through the accessibility bus (at-spi2-core), and into terminals "
            "through the desktop portal's remote desktop keyboard: the desktop asks once whether Parly may use "
            "the keyboard."
          : "On Wayland, Parly types into fields through the accessibility bus (at-spi2-core), and into terminals "
            "through the compositor's virtual keyboard where it offers one (sway, labwc, wayfire, river).";
  // This uses the overload without the portal's answer, so the sentence describes what the session
  // offers, not whether the portal bound the shortcuts.
  text += shortcutDelivery(session) == platform::ShortcutBackend::portalGlobalShortcuts
              ? " Its shortcuts are confirmed in the desktop's Global Shortcuts prompt."
              : " Its shortcuts are the commands you bind in the desktop's keyboard settings.";
  return text;
}

// The cases run from X11 to the Wayland portal keyboard to the compositor's virtual keyboard,
// because the remedy differs in each.
std::string typingUnavailableText(const platform::SessionBackends& session) {
  if (!session.wayland)
    return "The window has no text field on the accessibility bus, and no keys could be sent to it. Check that "
           "the X server offers XTest, then dictate again.";
  if (session.keys == platform::KeyBackend::portalRemoteDesktop)
    return "The window is not on the accessibility bus, and the desktop gave Parly no keyboard: the remote "
           "desktop prompt was declined or closed, and the compositor has no virtual keyboard. Restart Parly and "
           "allow its keyboard when the desktop asks, or dictate into an application on the accessibility bus.";
  return "The window is not on the accessibility bus, and the compositor offers no virtual keyboard "
         "(zwp_virtual_keyboard_manager_v1) for its keys. Dictate into an application on the accessibility bus, "
         "or use a compositor with virtual keyboards (sway, labwc, wayfire, river).";
}

std::string liveInsertAccessibilityText(const platform::SessionBackends& session) {
  if (session.wayland)
    return "Typing into other applications on Wayland needs the accessibility bus (at-spi2-core) running, and "
           "for terminals the desktop's remote desktop keyboard allowed (GNOME, KDE Plasma) or a compositor with a "
           "virtual keyboard (sway, labwc, wayfire, river). Start the accessibility bus and try again.";
  return "Typing into other applications needs an X11 session with the accessibility bus (at-spi2-core) running. "
         "Start Parly in such a session and try again.";
}

}  // namespace parly::app
