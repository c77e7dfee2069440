/* A JSON string for the small C programs the desktop tests drive: `s` quoted onto `out`, quotes,
 * backslashes and control characters escaped (null reads as the empty string). */
#pragma once

#include <glib.h>

static inline void put_json_string(GString* out, const char* s) {
  g_string_append_c(out, '"');
  for (const char* p = s ? s : ""; *p; ++p) {
    const unsigned char c = (unsigned char)*p;
    if (c == '"' || c == '\\') {
      g_string_append_c(out, '\\');
      g_string_append_c(out, (char)c);
    } else if (c < 0x20) {
      g_string_append_printf(out, "\\u%04x", c);
    } else {
      g_string_append_c(out, (char)c);
    }
  }
  g_string_append_c(out, '"');
}
