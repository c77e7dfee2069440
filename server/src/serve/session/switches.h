// The realtime session's two boolean environment readers. They differ from the server-wide
// env_flag in having a default: env_bool trims and knows false words, env_flag_or_default does not.
#pragma once

namespace serve::session {

// Trimmed, ASCII case ignored: true words give true, false words false, anything else (the empty
// value too), an unset variable or one that is not text gives the default.
bool env_bool(const char* name, bool default_value);

// Not trimmed, ASCII case ignored: true words give true, every other value false; an unset
// variable or one that is not text gives the default.
bool env_flag_or_default(const char* name, bool default_value);

}  // namespace serve::session
