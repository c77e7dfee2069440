// The server's failure value is the shared one: a message plus its chain of causes.
#pragma once

#include "common/error.h"

namespace serve {
using parly::common::Error;
}  // namespace serve
