// A model folder in the publisher's release layout made from a converted one: every quantised
// weight dequantised (to F32, or rounded to BF16), the release's tensor names, convolution
// weights back in [out, in, k] order, params.json (the configuration without its quantisation and
// without the delay the release keeps in tekken.json) and tekken.json. Tests convert such a twin of
// the committed small model and compare the result with the original.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace parly_tools {

enum class TwinFloat { F32, BF16 };

// The release name of a converted tensor (the stem of a quantised one); empty for a name the
// converted layout does not use.
std::string release_name_of(std::string_view engine_name);

std::expected<void, parly::common::Error> write_release_twin(const std::filesystem::path& converted_dir,
                                                             const std::filesystem::path& out_dir, TwinFloat floats);

}  // namespace parly_tools
