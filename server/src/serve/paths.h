// The path rules shared with the client: the home folder, and a path as text for JSON and messages.
#pragma once

#include "common/paths.h"

namespace serve {
using parly::common::home_dir;
using parly::common::path_text;
}  // namespace serve
