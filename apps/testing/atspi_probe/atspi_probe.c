/* Reads one application's accessibility tree over AT-SPI for the accessibility tests, driven over
 * standard input one command a line, each answered by one line:
 *   tree PID            every object showing on screen, as JSON: [{"path","role","name","states",
 *                       "actions"}...], path being the child indices from the application down
 *   focused PID         the focused object as the same JSON object, or null
 *   action PID PATH N   runs the object's action named N: "ok" or "error: ..."
 *   listen              starts hearing the bus's focus events: "ok"
 *   focus-events PID    the objects that took the focus since the last ask, as a screen reader
 *                       hears of them (the bus's focus events), oldest first: [{...,"path"}...],
 *                       path being each one's index in its parent from the top down, -1 where the
 *                       parent does not list it
 *   focus-window PID    the window holding the object that last took the focus (of that
 *                       program, asked for or not), walked as tree
 *                       walks the application, its paths led by the window's path
 *   quit
 * An object is listed with its children only while it is showing, as a screen reader walks it. */
#include <atspi/atspi.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "json_string.h"

enum { kMaxDepth = 40, kMaxNodes = 6000 };

/* The sources of the focus events heard so far, oldest first, with their process. */
typedef struct {
  AtspiAccessible* source;
  int pid;
} Focused;
static GArray* focus_heard;
/* The last source heard, kept after focus-events has handed the list out. */
static Focused last_focused;
static AtspiEventListener* listener;

static void on_focus(const AtspiEvent* event) {
  if (!event->source || event->detail1 != 1) return;
  Focused f = {g_object_ref(event->source), (int)atspi_accessible_get_process_id(event->source, NULL)};
  g_array_append_val(focus_heard, f);
  if (last_focused.source) g_object_unref(last_focused.source);
  last_focused.source = g_object_ref(f.source);
  last_focused.pid = f.pid;
}

/* The events that came while the last command was answered, or since. */
static void hear_events(void) {
  while (g_main_context_iteration(NULL, FALSE)) {
  }
}

/* The indices in parent from below the application down to the object; -1 where a parent does not
   list its child. The top-most object below the application in `top`. */
static gchar* path_of(AtspiAccessible* node, AtspiAccessible** top) {
  GString* path = g_string_new(NULL);
  AtspiAccessible* at = g_object_ref(node);
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    AtspiAccessible* parent = atspi_accessible_get_parent(at, NULL);
    const gboolean is_app = !parent || atspi_accessible_get_role(parent, NULL) == ATSPI_ROLE_APPLICATION;
    gchar* index = g_strdup_printf("%d", atspi_accessible_get_index_in_parent(at, NULL));
    g_string_prepend(path, index);
    g_free(index);
    if (is_app) {
      if (top) *top = g_object_ref(at);
      if (parent) g_object_unref(parent);
      break;
    }
    g_string_prepend_c(path, '/');
    g_object_unref(at);
    at = parent;
  }
  g_object_unref(at);
  return g_string_free(path, FALSE);
}

static AtspiAccessible* application_of(int pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = NULL;
  const int count = atspi_accessible_get_child_count(desktop, NULL);
  for (int i = 0; i < count && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, NULL);
    if (!app) continue;
    if ((int)atspi_accessible_get_process_id(app, NULL) == pid) {
      atspi_accessible_clear_cache(app);
      found = app;
    } else
      g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

static void put_object(GString* out, AtspiAccessible* node, const char* path) {
  gchar* role = atspi_accessible_get_role_name(node, NULL);
  gchar* name = atspi_accessible_get_name(node, NULL);
  g_string_append(out, "{\"path\":");
  put_json_string(out, path);
  g_string_append(out, ",\"role\":");
  put_json_string(out, role);
  g_string_append(out, ",\"name\":");
  put_json_string(out, name);
  g_string_append(out, ",\"states\":[");
  AtspiStateSet* set = atspi_accessible_get_state_set(node);
  GArray* states = set ? atspi_state_set_get_states(set) : NULL;
  for (guint i = 0; states && i < states->len; ++i) {
    if (i) g_string_append_c(out, ',');
    /* The state's short name: "focused", "checked". */
    GEnumClass* type = g_type_class_ref(ATSPI_TYPE_STATE_TYPE);
    GEnumValue* value = g_enum_get_value(type, g_array_index(states, AtspiStateType, i));
    put_json_string(out, value ? value->value_nick : "unknown");
    g_type_class_unref(type);
  }
  if (states) g_array_free(states, TRUE);
  if (set) g_object_unref(set);
  g_string_append(out, "],\"actions\":[");
  AtspiAction* action = atspi_accessible_get_action_iface(node);
  const int actions = action ? atspi_action_get_n_actions(action, NULL) : 0;
  for (int i = 0; i < actions; ++i) {
    if (i) g_string_append_c(out, ',');
    gchar* action_name = atspi_action_get_action_name(action, i, NULL);
    put_json_string(out, action_name);
    g_free(action_name);
  }
  if (action) g_object_unref(action);
  g_string_append(out, "]}");
  g_free(role);
  g_free(name);
}

static gboolean showing(AtspiAccessible* node) {
  AtspiStateSet* set = atspi_accessible_get_state_set(node);
  const gboolean out = set && atspi_state_set_contains(set, ATSPI_STATE_SHOWING);
  if (set) g_object_unref(set);
  return out;
}

static void walk(GString* out, AtspiAccessible* node, const char* path, int depth, int* budget, gboolean* first) {
  if (--*budget < 0 || depth > kMaxDepth) return;
  if (depth > 0) {
    if (!showing(node)) return;
    if (!*first) g_string_append_c(out, ',');
    *first = FALSE;
    put_object(out, node, path);
  }
  const int count = atspi_accessible_get_child_count(node, NULL);
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, NULL);
    if (!child) continue;
    gchar* child_path = depth == 0 ? g_strdup_printf("%d", i) : g_strdup_printf("%s/%d", path, i);
    walk(out, child, child_path, depth + 1, budget, first);
    g_free(child_path);
    g_object_unref(child);
  }
}

static AtspiAccessible* focused_in(AtspiAccessible* node, const char* path, int depth, int* budget, gchar** where) {
  if (--*budget < 0 || depth > kMaxDepth) return NULL;
  if (depth > 0) {
    AtspiStateSet* set = atspi_accessible_get_state_set(node);
    const gboolean focused = set && atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
    const gboolean shown = set && atspi_state_set_contains(set, ATSPI_STATE_SHOWING);
    if (set) g_object_unref(set);
    if (!shown) return NULL;
    if (focused) {
      /* A window can say it is focused while one of its controls holds the focus: the deepest
         focused object is the one the keyboard is on. */
      const int count = atspi_accessible_get_child_count(node, NULL);
      for (int i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, NULL);
        if (!child) continue;
        gchar* child_path = g_strdup_printf("%s/%d", path, i);
        AtspiAccessible* found = focused_in(child, child_path, depth + 1, budget, where);
        g_free(child_path);
        g_object_unref(child);
        if (found) return found;
      }
      *where = g_strdup(path);
      return g_object_ref(node);
    }
  }
  const int count = atspi_accessible_get_child_count(node, NULL);
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, NULL);
    if (!child) continue;
    gchar* child_path = depth == 0 ? g_strdup_printf("%d", i) : g_strdup_printf("%s/%d", path, i);
    AtspiAccessible* found = focused_in(child, child_path, depth + 1, budget, where);
    g_free(child_path);
    g_object_unref(child);
    if (found) return found;
  }
  return NULL;
}

static AtspiAccessible* at_path(AtspiAccessible* app, const char* path) {
  AtspiAccessible* node = g_object_ref(app);
  gchar** parts = g_strsplit(path, "/", -1);
  for (gchar** p = parts; *p && node; ++p) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, atoi(*p), NULL);
    g_object_unref(node);
    node = child;
  }
  g_strfreev(parts);
  return node;
}

static void answer(const char* line) {
  int pid = 0;
  char path[1024], action_name[256];
  GString* out = g_string_new(NULL);
  /* The events heard meanwhile first, so what libatspi keeps of the objects is as they are now. */
  hear_events();
  if (sscanf(line, "tree %d", &pid) == 1) {
    AtspiAccessible* app = application_of(pid);
    if (!app) {
      g_string_append(out, "error: no application");
    } else {
      int budget = kMaxNodes;
      gboolean first = TRUE;
      g_string_append_c(out, '[');
      walk(out, app, "", 0, &budget, &first);
      g_string_append_c(out, ']');
      g_object_unref(app);
    }
  } else if (sscanf(line, "focused %d", &pid) == 1) {
    AtspiAccessible* app = application_of(pid);
    int budget = kMaxNodes;
    gchar* where = NULL;
    AtspiAccessible* found = app ? focused_in(app, "", 0, &budget, &where) : NULL;
    if (found) {
      put_object(out, found, where);
      g_object_unref(found);
    } else {
      g_string_append(out, "null");
    }
    g_free(where);
    if (app) g_object_unref(app);
  } else if (sscanf(line, "action %d %1023s %255[^\n]", &pid, path, action_name) == 3) {
    AtspiAccessible* app = application_of(pid);
    AtspiAccessible* node = app ? at_path(app, path) : NULL;
    AtspiAction* action = node ? atspi_accessible_get_action_iface(node) : NULL;
    int done = -1;
    const int actions = action ? atspi_action_get_n_actions(action, NULL) : 0;
    for (int i = 0; i < actions && done < 0; ++i) {
      gchar* n = atspi_action_get_action_name(action, i, NULL);
      if (n && strcmp(n, action_name) == 0) done = atspi_action_do_action(action, i, NULL) ? 1 : 0;
      g_free(n);
    }
    g_string_append(out, done == 1 ? "ok" : done == 0 ? "error: the action failed" : "error: no such action");
    if (action) g_object_unref(action);
    if (node) g_object_unref(node);
    if (app) g_object_unref(app);
  } else if (strcmp(line, "listen") == 0) {
    /* Only when asked: a listener makes the bridge send every focus change over the bus. */
    if (!listener) {
      listener = atspi_event_listener_new_simple(on_focus, NULL);
      atspi_event_listener_register(listener, "object:state-changed:focused", NULL);
    }
    g_string_append(out, "ok");
  } else if (sscanf(line, "focus-events %d", &pid) == 1) {
    hear_events();
    gboolean first = TRUE;
    g_string_append_c(out, '[');
    for (guint i = 0; i < focus_heard->len; ++i) {
      Focused* f = &g_array_index(focus_heard, Focused, i);
      if (f->pid == pid) {
        gchar* path = path_of(f->source, NULL);
        if (!first) g_string_append_c(out, ',');
        first = FALSE;
        put_object(out, f->source, path);
        g_free(path);
      }
    }
    g_string_append_c(out, ']');
    for (guint i = 0; i < focus_heard->len; ++i) g_object_unref(g_array_index(focus_heard, Focused, i).source);
    g_array_set_size(focus_heard, 0);
  } else if (sscanf(line, "focus-window %d", &pid) == 1) {
    hear_events();
    AtspiAccessible* last = last_focused.pid == pid ? last_focused.source : NULL;
    AtspiAccessible* top = NULL;
    gchar* path = last ? path_of(last, &top) : NULL;
    if (!top) {
      g_string_append(out, "[]");
    } else {
      /* The window's own path: the first index of the focused object's. */
      gchar* window_path = g_strndup(path, strcspn(path, "/"));
      int budget = kMaxNodes;
      gboolean first = TRUE;
      g_string_append_c(out, '[');
      walk(out, top, window_path, 1, &budget, &first);
      g_string_append_c(out, ']');
      g_free(window_path);
      g_object_unref(top);
    }
    g_free(path);
  } else {
    g_string_append(out, "error: unknown command");
  }
  printf("%s\n", out->str);
  fflush(stdout);
  g_string_free(out, TRUE);
}

int main(void) {
  if (atspi_init() > 1) {
    printf("error: no accessibility bus\n");
    return 1;
  }
  focus_heard = g_array_new(FALSE, FALSE, sizeof(Focused));
  /* Nothing is cached: every answer reads the application as it is now. */
  char line[2048];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\n")] = 0;
    if (strcmp(line, "quit") == 0) break;
    answer(line);
  }
  return 0;
}
