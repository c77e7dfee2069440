// The home folder rule, shared with the client.
#pragma once

#include "common/paths.h"

namespace serve {
using parly::common::home_dir;
}  // namespace serve
