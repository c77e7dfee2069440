// mlx_conv1d: 1-D convolution over channels-last input (N, L, C_in) with a (C_out, K, C_in/groups)
// weight, computed in float32 and returned in the promoted input type.
#include <string>

#include "kernels/conv_rows.h"
#include "mlx/c/ops.h"
#include "runtime/array_impl.h"
#include "runtime/nn_common.h"

using namespace parly::mlxrt;

// Convolves a channels-last batch in three stages: it checks ranks, types and parameters, turns
// input and weight into buffers the kernel can read, then makes one kernel call that writes
// float32. The checks run in order, since later ones divide by values that earlier ones have
// validated. Conv1dShape carries the sizes from the checks into the result's shape and the kernel.
// The result handle is set last, so a failed check leaves it untouched.
extern "C" int mlx_conv1d(mlx_array* res, const mlx_array input, const mlx_array weight, int stride, int padding,
                          int dilation, int groups, const mlx_stream) {
  return guarded([&] {
    const ArrayPtr& in = array_of(input);
    const ArrayPtr& w = array_of(weight);
    if (in->ndim() != 3 || w->ndim() != 3) {
      fail("[conv1d] Expected 3-dimensional input (N, L, C_in) and weight (C_out, K, C_in/groups), got " +
           shape_to_string(in->shape) + " and " + shape_to_string(w->shape) + ".");
    }
    nn::require_floating(in->dtype, "conv1d", "The input");
    nn::require_floating(w->dtype, "conv1d", "The weight");
    if (stride < 1 || dilation < 1 || padding < 0 || groups < 1) {
      fail("[conv1d] Invalid stride " + std::to_string(stride) + ", padding " + std::to_string(padding) +
           ", dilation " + std::to_string(dilation) + " or groups " + std::to_string(groups) + ".");
    }
    kernels::Conv1dShape s{in->shape[0], in->shape[1], in->shape[2], w->shape[0], w->shape[1],
                           stride,       padding,      dilation,     groups};
    // The earlier test that groups is at least 1 keeps these remainders from dividing by zero.
    // With 8 input channels and 2 groups, the weight's last axis must be 4 and the output channel
    // count even.
    if (s.c_in % groups != 0 || s.c_out % groups != 0 || w->shape[2] * groups != s.c_in) {
      fail("[conv1d] Expected weight with " + std::to_string(s.c_in / groups) + " input channels per group for input " +
           shape_to_string(in->shape) + " and groups " + std::to_string(groups) + ", got weight " +
           shape_to_string(w->shape) + ".");
    }
    if (s.kernel < 1 || s.out_length() < 1) {
      fail("[conv1d] The kernel " + shape_to_string(w->shape) + " does not fit input " + shape_to_string(in->shape) +
           " with padding " + std::to_string(padding) + " and dilation " + std::to_string(dilation) + ".");
    }
    const ArrayPtr inf = nn::f32_view(in);
    // bf16 weights are widened inside the kernel, a channel at a time, instead of as a whole
    // float copy on every call.
    const bool bf16 = w->dtype == MLX_BFLOAT16 && w->is_row_contiguous();
    // The bf16 flag tells the kernel how to read the raw weight pointer, so the two must change
    // together. A bf16 weight with gaps or permuted axes takes the f32_view branch with the flag
    // false.
    const ArrayPtr wf = bf16 ? w : nn::f32_view(w);
    nn::F32Result out({static_cast<int>(s.n), static_cast<int>(s.out_length()), static_cast<int>(s.c_out)},
                      promote_types(in->dtype, w->dtype));
    kernels::conv1d_channels(inf->data<float>(), wf->raw_data(), bf16, s, out.data());
    set_result(res, out.finish());
  });
}
