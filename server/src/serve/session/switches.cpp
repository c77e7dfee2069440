// Boolean switch readers of the realtime session.
#include "serve/session/switches.h"

#include "common/switch_table.h"
#include "serve/env.h"

namespace serve::session {

// Both readers fetch the text with env_text and leave the word matching to the shared switch
// table; they differ in the rule they name and in what an unknown word gives.
bool env_bool(const char* name, bool default_value) {
  const auto text = env_text(name);
  if (!text) return default_value;
  return parly::common::flag_word(parly::common::SwitchRule::SwitchWord, *text).value_or(default_value);
}

bool env_flag_or_default(const char* name, bool default_value) {
  const auto text = env_text(name);
  if (!text) return default_value;
  return *parly::common::flag_word(parly::common::SwitchRule::TrueWord, *text);
}

}  // namespace serve::session
