#include "parly_desktop/atspi_focus.h"

namespace parly::desktop {

namespace {

void unref(void* object) {
  if (object != nullptr) g_object_unref(object);
}

AtspiAccessible* find_focused_below(AtspiAccessible* node, int depth, int& budget) {
  if (--budget < 0) return nullptr;
  if (has_state(node, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(node));
  if (depth >= kMaxFocusWalkDepth) return nullptr;
  const int count = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < count && budget > 0; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (child == nullptr) continue;
    AtspiAccessible* found = find_focused_below(child, depth + 1, budget);
    unref(child);
    if (found != nullptr) return found;
  }
  return nullptr;
}

}  // namespace

bool atspi_ready() {
  static const bool ok = [] {
    if (atspi_init() < 0) return false;
    atspi_set_timeout(1000, 1000);
    return true;
  }();
  return ok;
}

bool has_state(AtspiAccessible* accessible, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(accessible);
  const bool in = set != nullptr && atspi_state_set_contains(set, state);
  unref(set);
  return in;
}

AtspiAccessible* find_focused(AtspiAccessible* root) {
  int budget = kMaxFocusWalkNodes;
  return find_focused_below(root, 0, budget);
}

AtspiAccessible* focused_in_application(AtspiAccessible* application, const FocusSearch& search,
                                        AtspiAccessible** found_in) {
  AtspiAccessible* focused = nullptr;
  const int windows = atspi_accessible_get_child_count(application, nullptr);
  // The active window first, then the others.
  for (int pass = 0; pass < (search.active_only ? 1 : 2) && focused == nullptr; ++pass) {
    for (int w = 0; w < windows && focused == nullptr; ++w) {
      AtspiAccessible* window = atspi_accessible_get_child_at_index(application, w, nullptr);
      if (window == nullptr) continue;
      if (has_state(window, ATSPI_STATE_ACTIVE) == (pass == 0) &&
          (!search.window_wanted || search.window_wanted(window)))
        focused = find_focused(window);
      if (focused != nullptr && found_in != nullptr) {
        *found_in = window;
        continue;
      }
      unref(window);
    }
  }
  return focused;
}

}  // namespace parly::desktop
