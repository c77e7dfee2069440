// The accessible object with the focus in one application, read over the AT-SPI bus: its role
// (a terminal takes Control+Shift+V) and its text (to see that a paste landed). libatspi's calls
// here are synchronous and bounded by its own timeout; one hook run uses it at a time.
#include <atspi/atspi.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "hooks/clipboard.h"
#include "parly_desktop/atspi_focus.h"

namespace hooks {

namespace {

std::mutex& atspi_mutex() {
  static std::mutex mutex;
  return mutex;
}

void unref(void* object) {
  if (object != nullptr) g_object_unref(object);
}

// A session bus to find the accessibility bus on. Without one libatspi would try to start a bus of
// its own, which a daemon must not do behind the user's back.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime != nullptr && *runtime == '/' &&
         std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

// Once per process: libatspi keeps its bus connections for the program's life.
bool ensure_init() {
  static const bool ok = [] { return session_bus_known() && parly::desktop::atspi_ready(); }();
  return ok;
}

}  // namespace

FocusedAccessible::FocusedAccessible(void* accessible) : accessible_(accessible) {}

FocusedAccessible::~FocusedAccessible() {
  if (accessible_ == nullptr) return;
  std::lock_guard lock(atspi_mutex());
  unref(accessible_);
}

FocusedAccessible::FocusedAccessible(FocusedAccessible&& other) noexcept
    : accessible_(std::exchange(other.accessible_, nullptr)) {}

FocusedAccessible& FocusedAccessible::operator=(FocusedAccessible&& other) noexcept {
  std::swap(accessible_, other.accessible_);
  return *this;
}

namespace {

// Whether a frame's name is `title`.
bool titled(AtspiAccessible* window, const std::string& title) {
  gchar* name = atspi_accessible_get_name(window, nullptr);
  const bool same = name != nullptr && title == name;
  g_free(name);
  return same;
}

// The focused object of the applications `wanted` picks: in an active window first (titled as
// asked, when a title is given), then, when `active_only` is not set, in the others.
template <typename Wanted>
AtspiAccessible* focused_object(Wanted&& wanted, const std::optional<std::string>& title, bool active_only) {
  // No main loop runs in the daemon: the bus's pending notices are handled here, and the
  // application's cached states are dropped, so the focus is read as it is now.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) return nullptr;
  AtspiAccessible* focused = nullptr;
  const int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps && focused == nullptr; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app == nullptr) continue;
    if (wanted(app)) {
      atspi_accessible_clear_cache(app);
      parly::desktop::FocusSearch search{.active_only = active_only};
      if (title) search.window_wanted = [&](AtspiAccessible* window) { return titled(window, *title); };
      focused = parly::desktop::focused_in_application(app, search);
    }
    unref(app);
  }
  unref(desktop);
  return focused;
}

}  // namespace

std::optional<FocusedAccessible> FocusedAccessible::of_process(std::int32_t pid) {
  std::lock_guard lock(atspi_mutex());
  if (!ensure_init()) return std::nullopt;
  AtspiAccessible* focused = focused_object(
      [pid](AtspiAccessible* app) {
        return static_cast<std::int32_t>(atspi_accessible_get_process_id(app, nullptr)) == pid;
      },
      std::nullopt, false);
  if (focused == nullptr) return std::nullopt;
  return FocusedAccessible(focused);
}

std::optional<FocusedAccessible> FocusedAccessible::of_active_frame(const std::optional<std::string>& title) {
  std::lock_guard lock(atspi_mutex());
  if (!ensure_init()) return std::nullopt;
  AtspiAccessible* focused = focused_object([](AtspiAccessible*) { return true; }, title, true);
  if (focused == nullptr) return std::nullopt;
  return FocusedAccessible(focused);
}

bool FocusedAccessible::is_terminal() const {
  std::lock_guard lock(atspi_mutex());
  return atspi_accessible_get_role(static_cast<AtspiAccessible*>(accessible_), nullptr) == ATSPI_ROLE_TERMINAL;
}

std::optional<std::string> FocusedAccessible::text() const {
  std::lock_guard lock(atspi_mutex());
  AtspiText* text = atspi_accessible_get_text_iface(static_cast<AtspiAccessible*>(accessible_));
  if (text == nullptr) return std::nullopt;
  GError* error = nullptr;
  gchar* contents = atspi_text_get_text(text, 0, -1, &error);
  unref(text);
  if (error != nullptr) {
    g_error_free(error);
    g_free(contents);
    return std::nullopt;
  }
  std::string out = contents != nullptr ? contents : "";
  g_free(contents);
  return out;
}

std::optional<std::int64_t> FocusedAccessible::caret() const {
  std::lock_guard lock(atspi_mutex());
  AtspiText* text = atspi_accessible_get_text_iface(static_cast<AtspiAccessible*>(accessible_));
  if (text == nullptr) return std::nullopt;
  GError* error = nullptr;
  const gint offset = atspi_text_get_caret_offset(text, &error);
  unref(text);
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  if (offset < 0) return std::nullopt;
  return offset;
}

}  // namespace hooks
