// The element encodings and quantised row layouts live in common/ (the server's converter writes
// them too); the generator and its tests keep calling them by their parly_tools names.
#pragma once

#include "common/number_formats.h"

namespace parly_tools {

using parly::common::bf16_from_f32;
using parly::common::dequantize_mxfp8;
using parly::common::dequantize_q4_affine;
using parly::common::e4m3fn_from_f32;
using parly::common::f32_from_bf16;
using parly::common::f32_from_e4m3fn;
using parly::common::f32_from_e8m0;
using parly::common::quantize_mxfp8_row;
using parly::common::quantize_q4_affine_row;

}  // namespace parly_tools
