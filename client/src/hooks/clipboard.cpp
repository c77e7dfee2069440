// Clipboard actions over xclip or wl-clipboard. These tools serve one data type per process, so a
// restore puts back the first saved type only.
#include "hooks/clipboard.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/text_spacing.h"

#include "hooks/child_process.h"
#include "hooks/hooks.h"
#include "parly_wayland/toplevels.h"
#include "parly_wayland/virtual_keyboard.h"

namespace hooks {

namespace {

// Copies, saves and restores the clipboard by running clipboard tools as child processes, and
// pastes by sending synthetic keys. execute_builtin maps an action name to a private method, which
// takes its command line from the per-tool functions and bounds each step by the session's tool
// budget. The methods work together through session state: stash fills saved_, copy fills copied_,
// paste records its target and that target's earlier text, and unstash uses these up. A stash
// therefore has to come before the copy that replaces the clipboard, and the unstash after the
// paste. The dictation window lives outside the sessions, in one mutex-guarded slot for the
// process, and steers the X11 paste.
const char* tool_name(ClipboardTool tool) {
  return tool == ClipboardTool::kXclip ? "xclip" : "wl-copy";
}

// These names are requests to the selection's owner rather than formats of its content, so saving
// them would store protocol answers as if they were data. The match is case-sensitive, and the
// prefix covers INSERT_SELECTION and INSERT_PROPERTY.
bool is_selection_target(std::string_view type) {
  static constexpr std::string_view kOwn[] = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE"};
  for (const auto own : kOwn) {
    if (type == own) return true;
  }
  return type.starts_with("INSERT_");
}

}  // namespace

ClipboardTool clipboard_tool_for(const char* wayland_display) {
  return wayland_display != nullptr && *wayland_display != '\0' ? ClipboardTool::kWlClipboard : ClipboardTool::kXclip;
}

PasteKeys paste_keys_for(const char* wayland_display, const char* display, const char* session_type) {
  const auto set = [](const char* value) { return value != nullptr && *value != '\0'; };
  if (!set(wayland_display)) return PasteKeys::kXTest;
  // With WAYLAND_DISPLAY "wayland-0", DISPLAY ":0" and session type "x11" this falls through to
  // XTest, while clipboard_tool_for still picks wl-clipboard for the same environment. Tool and
  // keys are separate choices and may differ.
  if (!set(display) || (session_type != nullptr && std::string_view(session_type) == "wayland"))
    return PasteKeys::kWaylandVirtualKeyboard;
  return PasteKeys::kXTest;
}

std::vector<std::string> copy_command(ClipboardTool tool) {
  // xclip works on the PRIMARY selection unless told otherwise, so the clipboard has to be named
  // in each xclip command line.
  if (tool == ClipboardTool::kXclip) return {"xclip", "-selection", "clipboard", "-in"};
  return {"wl-copy"};
}

std::vector<std::string> copy_primary_command() {
  return {"xclip", "-selection", "primary", "-in"};
}

namespace {

std::mutex& dictation_window_mutex() {
  // A function-local static is built on first use, and C++ makes that construction thread-safe, so
  // callers need no set-up order.
  static std::mutex mutex;
  return mutex;
}

std::optional<FocusedX11Window>& dictation_window_slot() {
  static std::optional<FocusedX11Window> window;
  return window;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The size test has to come first: this form of std::equal reads as many characters from b as a
  // holds. The casts keep bytes above 0x7F from reaching tolower as negative values, which is
  // undefined behaviour.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

namespace {
// Milliseconds, atomic because sessions may be built on another thread than the setter's. A
// session copies the value when it is constructed, so a change reaches only sessions made later.
std::atomic<long long> g_paste_focus_wait_ms{10000};
}  // namespace

std::chrono::milliseconds paste_focus_wait() {
  return std::chrono::milliseconds(g_paste_focus_wait_ms.load());
}

void set_paste_focus_wait_for_testing(std::chrono::milliseconds wait) {
  g_paste_focus_wait_ms.store(wait.count());
}

void remember_dictation_window() {
  std::optional<FocusedX11Window> window;
  if (paste_keys_for(std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"), std::getenv("XDG_SESSION_TYPE")) ==
          PasteKeys::kXTest &&
      x11_display_reachable()) {
    // Id 0 means no window has the focus; the local then stays empty, so a stored window has a
    // non-zero id, which paste relies on when it compares ids.
    if (auto focused = focused_x11_window(); focused.id != 0) window = std::move(focused);
  }
  // The lock is taken after the X queries, so a slow display does not hold up readers of the slot.
  // The assignment also runs when no window was found, which keeps an earlier recording's window
  // from steering this one's paste.
  std::lock_guard lock(dictation_window_mutex());
  dictation_window_slot() = std::move(window);
}

void forget_dictation_window() {
  std::lock_guard lock(dictation_window_mutex());
  dictation_window_slot().reset();
}

std::optional<FocusedX11Window> dictation_window() {
  // The caller gets a copy made under the lock and can go on using it while another recording
  // replaces the slot.
  std::lock_guard lock(dictation_window_mutex());
  return dictation_window_slot();
}

bool is_xterm_window_class(std::string_view wm_class) {
  while (!wm_class.empty()) {
    const auto end = wm_class.find(' ');
    // Without a blank, end is npos and substr takes the whole rest, so a class of one part works
    // too. Parts are compared whole: "xterm XTerm" matches, "my-xterm" does not.
    const std::string_view part = wm_class.substr(0, end);
    if (equals_ignoring_case(part, "xterm") || equals_ignoring_case(part, "uxterm")) return true;
    if (end == std::string_view::npos) break;
    wm_class.remove_prefix(end + 1);
  }
  return false;
}

std::pair<std::string, std::string> split_at_caret(std::string_view text, std::optional<std::int64_t> caret) {
  if (!caret) return {std::string(text), {}};
  // Code points to bytes: every byte that does not continue a sequence starts one.
  std::int64_t seen = 0;
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    // The test stands after the skip of continuation bytes, so the cut falls on the start of a
    // character. For "héllo" with caret 2, h is byte 0 and é bytes 1 and 2; at byte 3 seen is 2
    // and the loop stops, giving "hé" and "llo".
    if (seen == *caret) break;
    ++seen;
  }
  return {std::string(text.substr(0, at)), std::string(text.substr(at))};
}

std::string spaced_for_paste(std::string_view before, std::string_view transcript, std::string_view after) {
  const parly::common::TextSpacing spacing = parly::common::text_spacing(before, transcript, after);
  std::string out;
  if (spacing.before) out += ' ';
  out += transcript;
  if (spacing.after) out += ' ';
  return out;
}

std::vector<std::string> list_types_command(ClipboardTool tool) {
  if (tool == ClipboardTool::kXclip) return {"xclip", "-selection", "clipboard", "-out", "-target", "TARGETS"};
  return {"wl-paste", "--list-types"};
}

std::vector<std::string> read_type_command(ClipboardTool tool, const std::string& type) {
  if (tool == ClipboardTool::kXclip) return {"xclip", "-selection", "clipboard", "-out", "-target", type};
  // wl-paste otherwise adds a newline to text, and the restored clipboard would differ from the
  // saved one.
  return {"wl-paste", "--no-newline", "--type", type};
}

std::vector<std::string> write_type_command(ClipboardTool tool, const std::string& type) {
  if (tool == ClipboardTool::kXclip) return {"xclip", "-selection", "clipboard", "-in", "-target", type};
  return {"wl-copy", "--type", type};
}

std::vector<std::string> stashable_types(std::string_view listing) {
  std::vector<std::string> types;
  // The transparent comparator lets contains() look up a string_view without building a string.
  std::set<std::string, std::less<>> seen;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    // The last line may lack a newline; removing the whole rest then ends the loop.
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // "TARGETS\nUTF8_STRING\r\n\nUTF8_STRING" gives the single entry "UTF8_STRING": the first line
    // is a protocol target, the third is blank and the fourth repeats the second once its carriage
    // return is trimmed.
    if (line.empty() || is_selection_target(line) || seen.contains(line)) continue;
    seen.emplace(line);
    types.emplace_back(line);
  }
  return types;
}

std::optional<std::string> wayland_socket_path(const char* wayland_display, const char* xdg_runtime_dir) {
  if (wayland_display == nullptr || *wayland_display == '\0') return std::nullopt;
  const std::string name(wayland_display);
  if (name.front() == '/') return name;
  // A relative folder would be resolved against the daemon's working directory, so it counts as
  // missing. "/run/user/1000" with "wayland-0" gives "/run/user/1000/wayland-0".
  if (xdg_runtime_dir == nullptr || *xdg_runtime_dir != '/') return std::nullopt;
  return std::string(xdg_runtime_dir) + "/" + name;
}

bool clipboard_reachable() {
  if (const auto socket = wayland_socket_path(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_RUNTIME_DIR"))) {
    struct stat st {};
    // A missing path, or one that is not a socket, does not settle the answer; the X display is
    // tried next.
    if (::stat(socket->c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  return x11_display_reachable();
}

ClipboardSession::ClipboardSession() : ClipboardSession(clipboard_tool_for(std::getenv("WAYLAND_DISPLAY"))) {}

// The way of sending keys comes from the environment even when the caller names the tool.
ClipboardSession::ClipboardSession(ClipboardTool tool, std::chrono::milliseconds tool_timeout)
    : tool_(tool),
      paste_keys_(
          paste_keys_for(std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"), std::getenv("XDG_SESSION_TYPE"))),
      tool_timeout_(tool_timeout) {}

std::expected<void, Error> ClipboardSession::execute_builtin(std::string_view action, std::string_view transcript) {
  if (action == "copy") return copy(transcript);
  if (action == "paste") return paste(transcript);
  // stash and unstash return nothing, so their failures do not stop the hook run. An unknown
  // action name also ends in success without doing anything.
  if (action == "stash") {
    stash();
  } else if (action == "unstash") {
    unstash(transcript);
  }
  return {};
}

void ClipboardSession::log_tool_failure(std::string_view text) const {
  append_hook_log(hook_name_.empty() ? std::string(text) : fmt::format("{} hook failed: {}", hook_name_, text));
}

std::expected<void, Error> ClipboardSession::copy(std::string_view transcript, bool primary) {
  const std::string tool = tool_name(tool_);
  std::optional<X11OwnerWatch> owner;
  // The watch has to exist before xclip starts. Built later, it could note xclip itself as the old
  // owner and wait for another change until the deadline. It follows CLIPBOARD, so a PRIMARY copy
  // goes without it.
  if (tool_ == ClipboardTool::kXclip && !primary) owner.emplace();
  // paste compares this with its transcript to learn whether the clipboard text is this run's own.
  // A PRIMARY copy leaves it alone, as the clipboard does not change.
  if (!primary) copied_ = std::string(transcript);
  SpawnOptions options;
  options.stdin_mode = ChildStream::kPipe;
  auto child = spawn_child(primary ? copy_primary_command() : copy_command(tool_), options);
  if (!child) {
    Error failure(fmt::format("failed launching {}", tool),
                  fmt::format("{}; check that {} is installed", child.error().chain(), tool));
    log_tool_failure(failure.chain());
    return std::unexpected(std::move(failure));
  }
  if (!child->stdin_pipe.valid()) {
    kill_group_and_reap(child->pid);
    return std::unexpected(Error(fmt::format("failed opening stdin for {}", tool)));
  }
  // One deadline covers the write, the wait for the exit and the wait for the new owner. With a
  // budget of 2000 ms and a write that takes 1500 ms, 500 ms are left for the rest.
  const auto deadline = std::chrono::steady_clock::now() + tool_timeout_;
  if (auto written = write_all_before(child->stdin_pipe.get(), transcript, deadline); !written) {
    child->stdin_pipe.close();
    kill_group_and_reap(child->pid);
    return std::unexpected(std::move(written).error().context("failed writing clipboard payload"));
  }
  // Closing the write end is the tool's end of input. Both tools read until then, so waiting with
  // the pipe open would use up the budget.
  child->stdin_pipe.close();
  // The clamp matters when the deadline passed during the write: a negative rest becomes 0.
  const auto left =
      std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
               std::chrono::milliseconds(0));
  const auto status = wait_bounded(child->pid, left, std::chrono::milliseconds(5));
  // The result has three cases: an error when the wait itself failed, an empty optional when the
  // tool still runs, and otherwise its raw wait status. They have to be told apart in this order
  // before the status is read.
  if (!status) {
    Error failure = status.error().context(fmt::format("failed waiting for {}", tool));
    log_tool_failure(failure.chain());
    return std::unexpected(std::move(failure));
  }
  if (!status->has_value()) {
    kill_group_and_reap(child->pid);
    return std::unexpected(Error(fmt::format("failed waiting for {}", tool),
                                 fmt::format("{} did not exit within {} ms", tool, tool_timeout_.count())));
  }
  if (!exited_successfully(**status)) {
    return std::unexpected(Error(fmt::format("{} failed with status {}", tool, exit_status_text(**status))));
  }
  // The wait reports nothing back, so a copy whose owner change is not seen by the deadline still
  // counts as done.
  if (owner) owner->wait_for_new_owner(deadline);
  return {};
}

void ClipboardSession::stash() {
  // One budget for the whole action: the listing and every read share it, so a clipboard owner
  // that never answers holds the request for the budget once, not once per type.
  const auto deadline = std::chrono::steady_clock::now() + tool_timeout_;
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  ClipboardItem item;
  if (const auto listing = capture_output_bounded(list_types_command(tool_), left())) {
    for (const auto& type : stashable_types(*listing)) {
      const auto budget = left();
      // When the budget is gone, the types read so far are kept. Types that fail or hold no bytes
      // are left out, so the item's first entry, the one unstash writes back, has data.
      if (budget.count() == 0) break;
      auto data = capture_output_bounded(read_type_command(tool_, type), budget);
      if (data && !data->empty()) item.emplace_back(type, std::move(*data));
    }
  }
  if (item.empty()) {
    // This differs from NothingSaved: unstash clears the clipboard for a saved empty one and
    // leaves it alone when no stash ran.
    saved_ = SavedEmptyClipboard{};
  } else {
    saved_ = SavedItems{{std::move(item)}};
  }
}

namespace {

// Counts without overlap, so "aa" occurs twice in "aaaa". `part` must not be empty, or the search
// would not move forward; check_paste returns early for an empty transcript.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace

PasteCheck check_paste(const std::optional<std::string>& before, const std::optional<std::string>& after,
                       std::string_view transcript) {
  if (!after) return PasteCheck::kNoText;
  if (transcript.empty()) return PasteCheck::kConfirmed;
  // Comparing counts keeps text that was already there from passing as the paste: a field that
  // held "yes" once has to hold it twice afterwards. An unreadable earlier text counts as zero
  // occurrences.
  const std::size_t had = before ? occurrences(*before, transcript) : 0;
  return occurrences(*after, transcript) > had ? PasteCheck::kConfirmed : PasteCheck::kNotFound;
}

PasteCheck ClipboardSession::check_last_paste(std::string_view transcript) {
  if (!paste_target_) return PasteCheck::kNoText;
  // The target takes the paste in its own time: its text is read until it shows the transcript,
  // within the tool budget.
  const auto deadline = std::chrono::steady_clock::now() + tool_timeout_;
  for (;;) {
    const PasteCheck check = check_paste(text_before_paste_, paste_target_->text(), transcript);
    // Only kNotFound is worth another look, since the application may still be handling the keys.
    // The field is read at least once, even with no budget left.
    if (check != PasteCheck::kNotFound || std::chrono::steady_clock::now() >= deadline) return check;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ClipboardSession::unstash(std::string_view transcript) {
  // Taking the value out leaves NothingSaved behind, so a second unstash changes nothing.
  SavedClipboard taken = std::exchange(saved_, NothingSaved{});
  // pasted_ is cleared first, whatever was saved. With nothing saved there is nothing that could
  // replace the transcript, so the check is skipped.
  if (std::exchange(pasted_, false) && !std::holds_alternative<NothingSaved>(taken)) {
    const PasteCheck check = check_last_paste(transcript);
    paste_target_.reset();
    text_before_paste_.reset();
    // An application fetches the clipboard when it handles the paste keys. Restoring before that
    // would make it insert the old content, so without proof of the paste the transcript stays and
    // the saved content is dropped.
    if (check != PasteCheck::kConfirmed) {
      append_hook_log(
          fmt::format("unstash skipped: the paste could not be confirmed ({}); the transcript stays on the clipboard",
                      check == PasteCheck::kNoText ? "no accessible text to read back" : "the field does not show it"));
      return;
    }
  }
  if (std::holds_alternative<SavedEmptyClipboard>(taken)) {
    // X11 needs no tool here, as a selection without an owner is empty.
    if (tool_ == ClipboardTool::kXclip) {
      clear_x11_clipboard();
    } else {
      SpawnOptions options;
      options.stdin_mode = ChildStream::kNull;
      if (auto child = spawn_child({"wl-copy", "--clear"}, options)) {
        const auto status = wait_bounded(child->pid, tool_timeout_, std::chrono::milliseconds(5));
        if (status && !status->has_value()) kill_group_and_reap(child->pid);
        if (!status) log_tool_failure(fmt::format("unstash failed waiting for wl-copy: {}", status.error().chain()));
      } else {
        log_tool_failure(fmt::format(
            "unstash could not run wl-copy to empty the clipboard again: {}; check that wl-copy is installed (the "
            "clipboard was not put back)",
            child.error().chain()));
      }
    }
    return;
  }
  const auto* saved = std::get_if<SavedItems>(&taken);
  // Covers NothingSaved, for which get_if gives null, and guards both front() calls below.
  if (saved == nullptr || saved->items.empty() || saved->items.front().empty()) return;
  const auto& [type, bytes] = saved->items.front().front();
  std::optional<X11OwnerWatch> owner;
  if (tool_ == ClipboardTool::kXclip) owner.emplace();
  SpawnOptions options;
  options.stdin_mode = ChildStream::kPipe;
  auto child = spawn_child(write_type_command(tool_, type), options);
  if (!child) {
    log_tool_failure(fmt::format(
        "unstash could not run {0} to put the saved clipboard back: {1}; check that {0} is installed (the clipboard "
        "was not put back)",
        tool_name(tool_), child.error().chain()));
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + tool_timeout_;
  const bool written = write_all_before(child->stdin_pipe.get(), bytes, deadline).has_value();
  // Closed on both paths: after a full write it marks the end of the data, after a failed one it
  // only releases the pipe.
  child->stdin_pipe.close();
  if (!written) {
    kill_group_and_reap(child->pid);
    return;
  }
  const auto left =
      std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
               std::chrono::milliseconds(0));
  const auto status = wait_bounded(child->pid, left, std::chrono::milliseconds(5));
  if (!status) {
    log_tool_failure(fmt::format("unstash failed waiting for {}: {}", tool_name(tool_), status.error().chain()));
  } else if (!status->has_value()) {
    kill_group_and_reap(child->pid);
  } else if (status && owner && exited_successfully(**status)) {
    owner->wait_for_new_owner(deadline);
  }
}

std::expected<void, Error> ClipboardSession::paste(std::string_view transcript) {
  // Dropped before any early return, so a later check cannot read an earlier paste's field.
  paste_target_.reset();
  text_before_paste_.reset();
  if (paste_keys_ == PasteKeys::kWaylandVirtualKeyboard) return paste_on_wayland();
  auto window = focused_x11_window();
  // Only the window the dictation began in gets the paste: when the user is elsewhere now, wait a
  // while for that window to have the focus again, else leave the transcript on the clipboard.
  if (const auto target = dictation_window(); target && window.id != target->id) {
    append_hook_log("paste waiting: the focus is on another window than the dictation's");
    const auto deadline = std::chrono::steady_clock::now() + paste_focus_wait_;
    // A focus id of 0 differs from the stored one as well, so a moment without any focused window
    // also counts as being elsewhere.
    while (window.id != target->id && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      window = focused_x11_window();
    }
    if (window.id != target->id) {
      append_hook_log("paste skipped: the dictation's window did not come back; the transcript stays on the clipboard");
      return std::unexpected(
          Error("paste skipped: the window the dictation began in did not come back; the transcript stays on the "
                "clipboard"));
    }
  }
  // Without a process id no field can be read back: the blanks are not adjusted, and a later
  // unstash cannot confirm the paste.
  if (window.pid) paste_target_ = FocusedAccessible::of_process(*window.pid);
  const bool xterm = is_xterm_window_class(window.wm_class);
  const bool terminal =
      xterm || is_terminal_window_class(window.wm_class) || (paste_target_ && paste_target_->is_terminal());
  // Read before the keys go out, because both the spacing and the later count need the field as it
  // was.
  if (paste_target_) text_before_paste_ = paste_target_->text();
  // The transcript this run copied gets its blanks from the field's text around the caret.
  if (copied_ && *copied_ == transcript && paste_target_ && text_before_paste_ && !terminal) {
    const auto [before, after] = split_at_caret(*text_before_paste_, paste_target_->caret());
    const std::string spaced = spaced_for_paste(before, transcript, after);
    if (spaced != transcript) {
      // The clipboard has to be rewritten because the keys paste whatever it holds. The later
      // check still searches for the plain transcript, which the spaced text contains.
      if (auto copied = copy(spaced); !copied) return std::unexpected(std::move(copied).error());
    }
  }
  std::expected<void, Error> sent;
  // With wl-clipboard there is no command for PRIMARY here, so xterm then gets the terminal
  // keystroke like other terminals.
  if (xterm && tool_ == ClipboardTool::kXclip) {
    // xterm pastes PRIMARY on Shift+Insert: the transcript goes there too.
    if (auto copied = copy(copied_.value_or(std::string(transcript)), true); !copied)
      return std::unexpected(std::move(copied).error());
    sent = send_x11_shift_insert();
  } else {
    sent = send_x11_paste_keystroke(terminal);
  }
  // True means the keys were sent, not that the field took them; unstash finds that out.
  pasted_ = sent.has_value();
  pasted_to_terminal_ = pasted_ && terminal;
  if (!pasted_) paste_target_.reset();
  return sent;
}

std::expected<void, Error> ClipboardSession::paste_on_wayland() {
  parly::wayland::VirtualKeyboard keyboard(tool_timeout_);
  if (!keyboard.available()) {
    const std::string why = keyboard.unavailable_reason().chain();
    append_hook_log(fmt::format("paste skipped: {}; the transcript stays on the clipboard", why));
    return std::unexpected(Error("paste needs a Wayland compositor with a virtual keyboard", why));
  }
  // The compositor's active window names a terminal by its application id; the accessibility bus
  // gives its focused object (by the window's title), whose role may say terminal too.
  parly::wayland::ToplevelList windows(tool_timeout_);
  const auto active = windows.active();
  // When the compositor lists its windows but none is active, no field is looked up, since any
  // match would be a guess. When it cannot list them, the missing title accepts any active frame.
  if (active || !windows.available()) {
    paste_target_ = FocusedAccessible::of_active_frame(active ? std::optional(active->title) : std::nullopt);
  }
  const bool terminal =
      (active && is_terminal_window_class(active->app_id)) || (paste_target_ && paste_target_->is_terminal());
  if (paste_target_) text_before_paste_ = paste_target_->text();
  // The flag asks for the terminal form of the paste, so the terminal test has to be settled
  // before this call.
  auto sent = keyboard.paste(terminal);
  pasted_ = sent.has_value();
  pasted_to_terminal_ = pasted_ && terminal;
  if (!pasted_) {
    paste_target_.reset();
    return std::unexpected(std::move(sent).error().context("paste failed"));
  }
  return {};
}

bool is_terminal_window_class(std::string_view wm_class) {
  // Entries have to be lower case, because each part of the class is lowered before it is
  // compared.
  static constexpr std::string_view kTerminals[] = {"xterm",
                                                    "uxterm",
                                                    "urxvt",
                                                    "rxvt",
                                                    "gnome-terminal",
                                                    "gnome-terminal-server",
                                                    "konsole",
                                                    "xfce4-terminal",
                                                    "terminator",
                                                    "tilix",
                                                    "kitty",
                                                    "alacritty",
                                                    "st",
                                                    "st-256color",
                                                    "lxterminal",
                                                    "mate-terminal",
                                                    "qterminal",
                                                    "foot",
                                                    "footclient",
                                                    "wezterm",
                                                    "org.wezfurlong.wezterm",
                                                    "terminology",
                                                    "sakura",
                                                    "guake",
                                                    "tilda",
                                                    "eterm",
                                                    "kgx",
                                                    "org.gnome.console",
                                                    "ptyxis",
                                                    "cool-retro-term",
                                                    "deepin-terminal",
                                                    "yakuake",
                                                    "termite",
                                                    "roxterm",
                                                    "xiterm",
                                                    "aterm"};
  std::size_t start = 0;
  while (start < wm_class.size()) {
    std::size_t end = wm_class.find(' ', start);
    if (end == std::string_view::npos) end = wm_class.size();
    std::string part(wm_class.substr(start, end - start));
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto name : kTerminals) {
      // Whole parts are compared, since a short name such as "st" would otherwise match inside
      // "test". "gnome-terminal-server Gnome-terminal" already matches on its first part.
      if (part == name) return true;
    }
    // After the last part this lies past the end of the class, which ends the loop.
    start = end + 1;
  }
  return false;
}

}  // namespace hooks
