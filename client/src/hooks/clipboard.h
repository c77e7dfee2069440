// The clipboard actions of one hook run: copy the transcript, save and restore the user's
// clipboard, and paste with a synthetic Control+V (Control+Shift+V into a terminal). The clipboard is reached through
// wl-clipboard on a Wayland session and xclip on X11; every tool run is bounded in time, so a selection owner that
// never answers cannot hang the daemon. The paste keys go out through XTest on X11 and through the wlroots virtual
// keyboard on a Wayland session.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace hooks {

using parly::common::Error;

enum class ClipboardTool { kXclip, kWlClipboard };

// wl-clipboard when WAYLAND_DISPLAY is set and not empty, else xclip. Pure.
ClipboardTool clipboard_tool_for(const char* wayland_display);

enum class PasteKeys { kXTest, kWaylandVirtualKeyboard };

// How long the paste on stop waits for the dictation's window to have the focus again: 10 s
// (tests set a shorter wait for their process).
std::chrono::milliseconds paste_focus_wait();
void set_paste_focus_wait_for_testing(std::chrono::milliseconds wait);

// The virtual keyboard on a Wayland session: WAYLAND_DISPLAY set and not empty, and either no DISPLAY
// (no XWayland) or XDG_SESSION_TYPE "wayland"; XTest otherwise. Pure.
PasteKeys paste_keys_for(const char* wayland_display, const char* display, const char* session_type);

// The command lines, one table per tool.
std::vector<std::string> copy_command(ClipboardTool tool);
// The copy into X's PRIMARY selection (xclip only).
std::vector<std::string> copy_primary_command();
std::vector<std::string> list_types_command(ClipboardTool tool);
std::vector<std::string> read_type_command(ClipboardTool tool, const std::string& type);
std::vector<std::string> write_type_command(ClipboardTool tool, const std::string& type);

// The data types a listing names, in its order, without the X selection's own targets (TARGETS,
// TIMESTAMP, MULTIPLE, SAVE_TARGETS, DELETE, INSERT_*) and without blank or repeated lines. Pure.
std::vector<std::string> stashable_types(std::string_view listing);

// A terminal emulator's window, by either part of its WM_CLASS (case-insensitive). A terminal takes
// Control+V as a literal ^V and pastes on Control+Shift+V. Pure.
bool is_terminal_window_class(std::string_view wm_class);

// How a paste is known to have landed: the focused field's text read back after it holds the
// transcript more often than before it.
enum class PasteCheck {
  kConfirmed,
  kNoText,    // no accessible text to read back (no accessibility bus, no focused object, a
              // terminal without a text interface)
  kNotFound,  // the field's text does not show the transcript
};

// `before` and `after`: the focused field's text around the paste, none when unreadable. Pure.
PasteCheck check_paste(const std::optional<std::string>& before, const std::optional<std::string>& after,
                       std::string_view transcript);

// The object with the focus in one application on the AT-SPI bus (found through the active
// window's process), held for as long as the value lives.
class FocusedAccessible {
 public:
  // None without a session bus, an accessibility bus, the application on it or a focused object.
  static std::optional<FocusedAccessible> of_process(std::int32_t pid);
  // On Wayland, where windows have no process: the focused object of the active frame titled
  // `title` (the compositor's active window), or of any active frame when the compositor does not
  // list its windows (no title).
  static std::optional<FocusedAccessible> of_active_frame(const std::optional<std::string>& title);
  ~FocusedAccessible();
  FocusedAccessible(FocusedAccessible&& other) noexcept;
  FocusedAccessible& operator=(FocusedAccessible&& other) noexcept;
  FocusedAccessible(const FocusedAccessible&) = delete;

  // Its role is the AT-SPI terminal role.
  bool is_terminal() const;
  // Its whole text; none without a text interface or when the read fails.
  std::optional<std::string> text() const;
  // The caret, in characters (code points) of `text()`; none without one.
  std::optional<std::int64_t> caret() const;

 private:
  explicit FocusedAccessible(void* accessible);
  void* accessible_;
};

// One saved clipboard item: (type, bytes) pairs with data, in the order the clipboard listed them.
using ClipboardItem = std::vector<std::pair<std::string, std::string>>;

struct NothingSaved {};
struct SavedEmptyClipboard {};
struct SavedItems {
  std::vector<ClipboardItem> items;
};
using SavedClipboard = std::variant<NothingSaved, SavedEmptyClipboard, SavedItems>;

class ClipboardSession {
 public:
  // Chooses the tool from the environment once, for the whole run. `tool_timeout` bounds each copy,
  // paste and unstash tool run, and the whole of a stash (its listing and all its reads together).
  ClipboardSession();
  explicit ClipboardSession(ClipboardTool tool, std::chrono::milliseconds tool_timeout = std::chrono::seconds(2));

  // "copy", "stash", "paste" or "unstash". Only copy and paste can fail.
  std::expected<void, Error> execute_builtin(std::string_view action, std::string_view transcript);

  const SavedClipboard& saved() const { return saved_; }
  // The last paste went to a terminal (by its window class or application id, or its focused
  // object's role) and was sent as Control+Shift+V.
  bool pasted_to_terminal() const { return pasted_to_terminal_; }
  ClipboardTool tool() const { return tool_; }
  // The hook whose actions this session runs ("transcribe.stop"), named in its hooks.log lines.
  void set_hook_name(std::string name) { hook_name_ = std::move(name); }

 private:
  // A clipboard tool that could not be started or waited for, in hooks.log under the hook's name.
  void log_tool_failure(std::string_view text) const;
  std::expected<void, Error> copy(std::string_view transcript, bool primary = false);
  void stash();
  void unstash(std::string_view transcript);
  std::expected<void, Error> paste(std::string_view transcript);
  std::expected<void, Error> paste_on_wayland();
  PasteCheck check_last_paste(std::string_view transcript);

  ClipboardTool tool_;
  std::string hook_name_;
  PasteKeys paste_keys_;
  std::chrono::milliseconds tool_timeout_;
  std::chrono::milliseconds paste_focus_wait_ = paste_focus_wait();
  // What this run's copy action put on the clipboard.
  std::optional<std::string> copied_;
  SavedClipboard saved_;
  // The paste of this run, until the unstash looks at it: its focused object and that object's
  // text before the keys went out.
  bool pasted_ = false;
  bool pasted_to_terminal_ = false;
  std::optional<FocusedAccessible> paste_target_;
  std::optional<std::string> text_before_paste_;
};

struct FocusedX11Window {
  std::uint64_t id = 0;             // the active (or focused) window; 0 without one
  std::string wm_class;             // WM_CLASS parts joined by a blank; empty without one
  std::optional<std::int32_t> pid;  // _NET_WM_PID of the window or its top-level parent
};

// The window a dictation began in, noted when its recording starts (X11; none elsewhere or without
// one). The paste on stop goes only there: the daemon runs one recording at a time.
void remember_dictation_window();
void forget_dictation_window();
std::optional<FocusedX11Window> dictation_window();

// xterm and its Unicode twin: their paste key is Shift+Insert (the PRIMARY selection by default),
// and Control+Shift+V reaches them as a control byte. Pure.
bool is_xterm_window_class(std::string_view wm_class);

// The field's text around its caret (`caret` in code points), as UTF-8: (before, after); the whole
// text before when the caret is missing or past the end. Pure.
std::pair<std::string, std::string> split_at_caret(std::string_view text, std::optional<std::int64_t> caret);

// The transcript with the blanks the spacing rule asks for between it and the field's text around
// the caret. Pure.
std::string spaced_for_paste(std::string_view before, std::string_view transcript, std::string_view after);

// The window with the X input focus (the window manager's active window when it names one).
FocusedX11Window focused_x11_window();
// Its WM_CLASS parts joined by a blank; empty without a display or a class.
std::string focused_x11_window_class();

// Sends Control+V (with Shift: Control+Shift+V) to the focused X window through XTest (DISPLAY from
// the environment).
std::expected<void, Error> send_x11_paste_keystroke(bool with_shift = false);
// Sends Shift+Insert, xterm's paste key.
std::expected<void, Error> send_x11_shift_insert();

// The Wayland socket WAYLAND_DISPLAY names: the value itself when absolute, else under
// XDG_RUNTIME_DIR; none when unset or empty, or relative without a runtime folder. Pure.
std::optional<std::string> wayland_socket_path(const char* wayland_display, const char* xdg_runtime_dir);

// Whether a clipboard tool has anything to talk to: the Wayland socket exists as a socket, or the
// X display in DISPLAY accepts a connection. Without either (a headless or remote session) the
// clipboard actions are skipped rather than run.
bool clipboard_reachable();

// Whether DISPLAY is set and an X connection to it opens.
bool x11_display_reachable();

// Clears the X CLIPBOARD selection by setting its owner to none.
void clear_x11_clipboard();

// Notes who owns the X CLIPBOARD selection before xclip takes it. xclip's first process exits
// once its child has the data, but the child's request to own the selection may not have reached
// the server yet; waiting for the owner to change makes "copied" mean copied. Without a display
// it does nothing.
class X11OwnerWatch {
 public:
  X11OwnerWatch();
  ~X11OwnerWatch();
  X11OwnerWatch(const X11OwnerWatch&) = delete;
  X11OwnerWatch& operator=(const X11OwnerWatch&) = delete;

  // Returns once another window owns the selection, or at the deadline.
  void wait_for_new_owner(std::chrono::steady_clock::time_point deadline);

 private:
  void* display_ = nullptr;
  unsigned long selection_ = 0;
  unsigned long before_ = 0;
};

}  // namespace hooks
