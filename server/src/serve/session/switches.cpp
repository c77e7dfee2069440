// Boolean switch readers of the realtime session.
#include "serve/session/switches.h"

#include "common/switch_words.h"
#include "common/utf8.h"
#include "serve/env.h"

namespace serve::session {

bool env_bool(const char* name, bool default_value) {
  const auto text = env_text(name);
  if (!text) return default_value;
  return parly::common::parse_switch_word(parly::common::trim_whitespace(*text)).value_or(default_value);
}

bool env_flag_or_default(const char* name, bool default_value) {
  const auto text = env_text(name);
  if (!text) return default_value;
  return parly::common::is_true_word(*text);
}

}  // namespace serve::session
