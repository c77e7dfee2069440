/* The GTK 3 text target of the desktop tests: one window with a line entry, driven over standard
 * input like the Qt text target. It prints "ready <pid>" once the window is shown; "dump" prints
 * the entry's text and caret as one JSON line; "type line <offset> <text>" types text at an
 * offset as a user would (the caret goes there and stays after it); "quit" ends it. Arguments: --line <text>, and
 * --terminal yes: the entry then acts as a terminal does, with the accessible terminal role,
 * pasting on Control+Shift+V and taking Control+V as a literal "^V"; --paste no: the entry
 * refuses every paste. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "json_string.h"
#include <unistd.h>

static GtkWidget* entry;

static gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)condition;
  (void)data;
  gchar* line = NULL;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return FALSE;
  }
  if (!line) return TRUE;
  g_strchomp(line);
  if (strcmp(line, "dump") == 0) {
    GString* out = g_string_new("{\"line\":{\"text\":");
    put_json_string(out, gtk_entry_get_text(GTK_ENTRY(entry)));
    g_string_append_printf(out, ",\"caret\":%d}}\n", gtk_editable_get_position(GTK_EDITABLE(entry)));
    fputs(out->str, stdout);
    fflush(stdout);
    g_string_free(out, TRUE);
  } else if (strncmp(line, "type line ", 10) == 0) {
    char* rest = NULL;
    gint position = (gint)strtol(line + 10, &rest, 10);
    if (rest && *rest == ' ') ++rest;
    gtk_editable_set_position(GTK_EDITABLE(entry), position);
    gtk_editable_insert_text(GTK_EDITABLE(entry), rest ? rest : "", -1, &position);
    gtk_editable_set_position(GTK_EDITABLE(entry), position);
    fputs("ok\n", stdout);
    fflush(stdout);
  } else if (strcmp(line, "quit") == 0) {
    gtk_main_quit();
  }
  g_free(line);
  return TRUE;
}

static gboolean on_terminal_key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  (void)data;
  const GdkModifierType mods = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (key != GDK_KEY_v || (mods & GDK_CONTROL_MASK) == 0) return FALSE;
  if (mods & GDK_SHIFT_MASK) {
    g_signal_emit_by_name(widget, "paste-clipboard");
  } else {
    gint position = gtk_editable_get_position(GTK_EDITABLE(widget));
    gtk_editable_insert_text(GTK_EDITABLE(widget), "^V", -1, &position);
    gtk_editable_set_position(GTK_EDITABLE(widget), position);
  }
  return TRUE;
}

static void refuse_paste(GtkEntry* widget, gpointer data) {
  (void)data;
  g_signal_stop_emission_by_name(widget, "paste-clipboard");
}

static gboolean on_mapped(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget;
  (void)event;
  (void)data;
  /* Once: the window may be mapped again later. */
  static gboolean told = FALSE;
  if (told) return FALSE;
  told = TRUE;
  printf("ready %d\n", (int)getpid());
  fflush(stdout);
  return FALSE;
}

int main(int argc, char** argv) {
  /* GTK 3 looks for the compositor's socket by name in the runtime folder only: a socket given by
   * its path is split into the two. */
  const char* socket = getenv("WAYLAND_DISPLAY");
  if (socket && socket[0] == '/') {
    gchar* folder = g_path_get_dirname(socket);
    gchar* name = g_path_get_basename(socket);
    setenv("XDG_RUNTIME_DIR", folder, 1);
    setenv("WAYLAND_DISPLAY", name, 1);
    g_free(folder);
    g_free(name);
  }
  gtk_init(&argc, &argv);
  const char* initial = "";
  gboolean terminal = FALSE;
  gboolean paste = TRUE;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--line") == 0) initial = argv[i + 1];
    if (strcmp(argv[i], "--terminal") == 0) terminal = strcmp(argv[i + 1], "yes") == 0;
    if (strcmp(argv[i], "--paste") == 0) paste = strcmp(argv[i + 1], "no") != 0;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "parly gtk target");
  entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), initial);
  gtk_container_add(GTK_CONTAINER(window), entry);
  if (!paste) g_signal_connect(entry, "paste-clipboard", G_CALLBACK(refuse_paste), NULL);
  if (terminal) {
    atk_object_set_role(gtk_widget_get_accessible(entry), ATK_ROLE_TERMINAL);
    g_signal_connect(entry, "key-press-event", G_CALLBACK(on_terminal_key), NULL);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_input, NULL);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_editable_set_position(GTK_EDITABLE(entry), -1);
  gtk_main();
  return 0;
}
