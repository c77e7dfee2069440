// Live calibration is not built yet; its command line is, so a refused option is still refused
// with status 2 before this failure is reached.
#include "serve/calibration/command.h"

namespace serve::calibration {

std::expected<void, Error> run_calibrate_live(CalibrateLiveCli /*cli*/) {
  return std::unexpected(Error("calibrate-live is not built yet"));
}

}  // namespace serve::calibration
