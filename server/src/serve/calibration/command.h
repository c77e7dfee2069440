// `parly-serve calibrate-live`: one live-calibration run from the command line.
#pragma once

#include <expected>

#include "serve/cli.h"
#include "serve/error.h"

namespace serve::calibration {

std::expected<void, Error> run_calibrate_live(CalibrateLiveCli cli);

}  // namespace serve::calibration
