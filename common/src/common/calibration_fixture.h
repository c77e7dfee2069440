// The digest of the calibration recording the server ships. The server reports it in every
// calibration identity and the application accepts only stored calibrations measured on it, so
// both read this one definition.
#pragma once

#include <string_view>

namespace parly::common {

// SHA-256 of resources/calibration/calibrate.wav; regenerating the recording means updating it.
inline constexpr std::string_view kReferenceFixtureSha256 =
    "d7d55b50209476f157d12bd2d499b656442f3a69756cb5c2125bd2896ebe2d70";

}  // namespace parly::common
