// `parly-serve calibrate-live`: one live calibration from the command line, in this process and
// with a backend of its own (or the mock run), printed as pretty JSON or as a few text lines.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>

#include "serve/backend.h"
#include "serve/calibration/records.h"
#include "serve/cli.h"
#include "serve/error.h"

namespace serve::calibration {

inline constexpr const char* kMissingFixtureOption = "missing calibration fixture; pass --fixture";
inline constexpr const char* kCalibrationFailed = "live calibration failed";

// The steps in their fixed order; the output goes to `out` in one piece. A result without paces
// is printed first and then becomes the failure. `voxparly` builds the engine backend (empty in
// programs built without the engine).
std::expected<void, Error> run_calibrate_live(CalibrateLiveCli cli, const VoxparlyFactory& voxparly, std::ostream& out);

// Prints the result in the chosen form; a result without `ok` then becomes the failure, with its
// error or "live calibration failed".
std::expected<void, Error> report_result(const LiveCalibrationResult& result, bool json, std::ostream& out);

// The pretty JSON form and its line feed.
std::string result_json_text(const LiveCalibrationResult& result);
// The text summary: the ok line, three pace lines when there are paces, the error line when set.
std::string result_text_lines(const LiveCalibrationResult& result);

}  // namespace serve::calibration
