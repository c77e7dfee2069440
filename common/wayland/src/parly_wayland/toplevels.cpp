/*
 * Keeps a list of the desktop's windows from the compositor's foreign-toplevel events and picks
 * out the active one. The constructor connects, binds the manager and makes a second round trip so
 * that the windows' first states arrive. Title, application id and state events fill the pending
 * half of an Entry, and a done event copies them to the half that active() reads. Events are
 * handled only during round trips, so the list is brought up to date when active() is called.
 */
#include "parly_wayland/toplevels.h"

#include <wayland-client.h>

#include <cstring>
#include <map>

#include "parly_wayland/connection.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace parly::wayland {

namespace {

struct Entry {
  // What active() returns. It changes only on a done event, so a caller never sees a new title
  // beside an old application id.
  Toplevel current;
  // Title, id and state as of the last "done".
  std::string pending_title;
  std::string pending_app_id;
  bool pending_activated = false;
};

}  // namespace

struct ToplevelList::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  zwlr_foreign_toplevel_manager_v1* manager = nullptr;
  // Keyed by the protocol handle; toplevel() adds an entry and closed() removes it, and the
  // handles left over are destroyed with State.
  std::map<zwlr_foreign_toplevel_handle_v1*, Entry> toplevels;
  // Counts up and is not reused, so a new window cannot be taken for a closed one even if its
  // handle has the same address. The first window gets 1, leaving 0 to a Toplevel that was never
  // filled.
  std::uint64_t next_id = 1;
  std::chrono::milliseconds bound{kRoundTripBound};

  ~State() {
    for (auto& [handle, toplevel] : toplevels) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    // The compositor answers "stop" with "finished", which is never read once we disconnect: the
    // manager's proxy is freed here rather than in that handler.
    if (manager) {
      zwlr_foreign_toplevel_manager_v1_stop(manager);
      zwlr_foreign_toplevel_manager_v1_destroy(manager);
    }
    if (registry) wl_registry_destroy(registry);
    if (display) {
      wl_display_flush(display);
      wl_display_disconnect(display);
    }
  }

  static State* of(void* data) { return static_cast<State*>(data); }

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) != 0 || of(data)->manager) return;
    // Version 1 is asked for because later versions can send events the handle listener below has
    // no function for.
    of(data)->manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, 1));
    static const zwlr_foreign_toplevel_manager_v1_listener listener{&State::toplevel, &State::finished};
    zwlr_foreign_toplevel_manager_v1_add_listener(of(data)->manager, &listener, data);
  }
  static void global_remove(void*, wl_registry*, std::uint32_t) {}

  static void toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = of(data);
    self->toplevels[handle].current.id = self->next_id++;
    // The listener must be set before this handler returns, as the window's title and state events
    // follow directly behind.
    static const zwlr_foreign_toplevel_handle_v1_listener listener{
        &State::title, &State::app_id, &State::output_enter, &State::output_leave,
        &State::state, &State::done,   &State::closed};
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, data);
  }
  static void finished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
    zwlr_foreign_toplevel_manager_v1_destroy(manager);
    // Makes available() false and keeps the destructor from destroying the manager a second time.
    of(data)->manager = nullptr;
  }
  static void title(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* title) {
    of(data)->toplevels[handle].pending_title = title ? title : "";
  }
  static void app_id(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* app_id) {
    of(data)->toplevels[handle].pending_app_id = app_id ? app_id : "";
  }
  static void output_enter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void output_leave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  // The event carries the complete set of states, so a missing "activated" means the window lost
  // it. The array's size is in bytes: 8 bytes hold two states.
  static void state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
    bool activated = false;
    const auto* begin = static_cast<const std::uint32_t*>(states->data);
    for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
      if (begin[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
    }
    of(data)->toplevels[handle].pending_activated = activated;
  }
  static void done(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    // The pending values are kept, not cleared, because the compositor sends only what changed:
    // after a new title alone, the application id is still right.
    auto& t = of(data)->toplevels[handle];
    t.current.title = t.pending_title;
    t.current.app_id = t.pending_app_id;
    t.current.activated = t.pending_activated;
  }
  static void closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    of(data)->toplevels.erase(handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
  }
};

ToplevelList::ToplevelList(std::chrono::milliseconds bound) : state_(std::make_unique<State>()) {
  state_->bound = bound;
  state_->display = wl_display_connect(nullptr);
  if (!state_->display) return;
  static const wl_registry_listener listener{&State::global, &State::global_remove};
  state_->registry = wl_display_get_registry(state_->display);
  wl_registry_add_listener(state_->registry, &listener, state_.get());
  // The globals, then the toplevels the manager announces and their first states.
  if (roundtrip_within(state_->display, bound)) roundtrip_within(state_->display, bound);
}

ToplevelList::~ToplevelList() = default;

bool ToplevelList::available() const {
  // The manager is checked first: without a connection it is null, and the error query is not
  // reached with a null display.
  return state_->manager != nullptr && wl_display_get_error(state_->display) == 0;
}

std::optional<Toplevel> ToplevelList::active() {
  if (!available()) return std::nullopt;
  // Reads the events that piled up since the last call; without it the answer could name a window
  // that has lost the focus.
  if (!roundtrip_within(state_->display, state_->bound)) return std::nullopt;
  for (const auto& [handle, toplevel] : state_->toplevels) {
    // Returns a copy, which stays valid after the window's entry is erased.
    if (toplevel.current.activated) return toplevel.current;
  }
  return std::nullopt;
}

}  // namespace parly::wayland
