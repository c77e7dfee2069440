// Environment text, shared with the client.
#pragma once

#include "common/env.h"

namespace serve {
using parly::common::env_text;
}  // namespace serve
