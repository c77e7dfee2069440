// The C entries for several quantised products over one input: argument checks of the C form
// here, the products' own checks and arithmetic in the runtime's quantised product.
#include "mlx/c/parly/quantized_many.h"

#include <span>
#include <string>
#include <vector>

#include "mlx/c/parly/silu_multiply.h"
#include "runtime/array_impl.h"
#include "runtime/error_report.h"
#include "runtime/nn_linear.h"

namespace {

// Shared body of the two C entries below. biases and addends may be null as whole arrays; res, w
// and scales may not. Where they are given, the arrays must have n entries, which cannot be
// checked from a bare pointer.
int many(mlx_array* res, size_t n, const mlx_array x, const mlx_array* w, const mlx_array* scales,
         const mlx_array* biases, const mlx_array* addends, bool transpose, mlx_optional_int group_size,
         mlx_optional_int bits, const char* mode) {
  using namespace parly::mlxrt;
  return guarded([&] {
    if (n == 0) fail("[quantized_matmul] Expected at least one quantized matrix.");
    if (!res || !w || !scales) fail("[quantized_matmul] null argument");
    // Without biases, n empty handles stand in, so the span b has n entries either way. The vector
    // must stay alive until the product call returns, since the span only views it; with biases
    // given it has no elements.
    const std::vector<mlx_array> no_biases(biases ? 0 : n, mlx_array{nullptr});
    const std::span<const mlx_array> b =
        biases ? std::span<const mlx_array>(biases, n) : std::span<const mlx_array>(no_biases);
    // Missing addends become an empty span, unlike missing biases, which become n empty handles.
    const std::span<const mlx_array> a =
        addends ? std::span<const mlx_array>(addends, n) : std::span<const mlx_array>();
    auto results =
        nn::quantized_matmul_many(x, std::span(w, n), std::span(scales, n), b, transpose, group_size, bits, mode, a);
    // Results are stored only after the whole batch has been computed, so a product that throws
    // leaves the handles in res as they were.
    for (size_t i = 0; i < n; ++i) set_result(&res[i], std::move(results[i]));
  });
}

}  // namespace

// The stream parameter is unnamed and has no effect on the call.
extern "C" int mlx_parly_quantized_matmul_many(mlx_array* res, size_t n, const mlx_array x, const mlx_array* w,
                                               const mlx_array* scales, const mlx_array* biases, bool transpose,
                                               mlx_optional_int group_size, mlx_optional_int bits, const char* mode,
                                               const mlx_stream) {
  return many(res, n, x, w, scales, biases, nullptr, transpose, group_size, bits, mode);
}

extern "C" int mlx_parly_quantized_matmul_many_add(mlx_array* res, size_t n, const mlx_array x, const mlx_array* w,
                                                   const mlx_array* scales, const mlx_array* biases,
                                                   const mlx_array* addends, bool transpose,
                                                   mlx_optional_int group_size, mlx_optional_int bits, const char* mode,
                                                   const mlx_stream) {
  return many(res, n, x, w, scales, biases, addends, transpose, group_size, bits, mode);
}

extern "C" int mlx_parly_quantized_matmul_silu(mlx_array* res, const mlx_array gate, const mlx_array up,
                                               const mlx_array w, const mlx_array scales, const mlx_array biases,
                                               const mlx_array addend, bool transpose, mlx_optional_int group_size,
                                               mlx_optional_int bits, const char* mode, const mlx_stream s) {
  using namespace parly::mlxrt;
  // Decided on valid handles only; anything else goes the two-call way, whose checks report it.
  const ArrayPtr g = optional_array_of(gate), u = optional_array_of(up);
  // The fused product needs both handles, the transposed form, float32 on both sides and identical
  // shapes. Shapes {1, 8} and {1, 1}, for example, take the two-call way even where broadcasting
  // would make them compatible.
  const bool fusable =
      g && u && transpose && g->dtype == MLX_FLOAT32 && u->dtype == MLX_FLOAT32 && g->shape == u->shape;
  if (!fusable) {
    // This temporary belongs to the function and must be freed on both ways out, after a failed
    // activation and after the product.
    mlx_array activated = mlx_array_new();
    if (mlx_parly_silu_multiply(&activated, gate, up, s) != 0) {
      mlx_array_free(activated);
      return 1;
    }
    // The single handles are passed as arrays of length one through their addresses. The pointers
    // are therefore not null even when biases or addend is an empty handle; the emptiness is seen
    // in the entry itself.
    const int status = mlx_parly_quantized_matmul_many_add(res, 1, activated, &w, &scales, &biases, &addend, transpose,
                                                           group_size, bits, mode, s);
    mlx_array_free(activated);
    return status;
  }
  return guarded([&] {
    if (!res) fail("[quantized_matmul] null argument");
    const mlx_array ws[] = {w};
    const mlx_array ss[] = {scales};
    const mlx_array bs[] = {biases};
    const mlx_array as[] = {addend};
    // gate takes the place of the input and u goes along as the extra factor, so no activated
    // array is created here.
    auto results = nn::quantized_matmul_many(gate, ws, ss, bs, transpose, group_size, bits, mode, as, u);
    set_result(res, std::move(results[0]));
  });
}

// Entries 0, 1 and 2 of w, scales and biases are the gate, up and down matrices, so the arrays
// must have three entries. The fused form is tried first; if it declines, the same result is built
// from separate products.
extern "C" int mlx_parly_quantized_feed_forward(mlx_array* res, const mlx_array x, const mlx_array* w,
                                                const mlx_array* scales, const mlx_array* biases,
                                                const mlx_array addend, mlx_optional_int group_size,
                                                mlx_optional_int bits, const char* mode, const mlx_stream s) {
  using namespace parly::mlxrt;
  // Status 0 alone is ambiguous: it covers both a stored result and a declined fused form. done
  // separates them, so a nonzero status returns the error, done returns success, and neither falls
  // through to the separate products.
  bool done = false;
  const int status = guarded([&] {
    if (!res || !w || !scales) fail("[quantized_matmul] null argument");
    const mlx_array no_biases[3] = {mlx_array{nullptr}, mlx_array{nullptr}, mlx_array{nullptr}};
    ArrayPtr out = nn::quantized_feed_forward(
        x, std::span<const mlx_array, 3>(w, 3), std::span<const mlx_array, 3>(scales, 3),
        std::span<const mlx_array, 3>(biases ? biases : no_biases, 3), addend, group_size, bits, mode);
    // A null result means the fused form does not apply. Returning leaves res untouched and done
    // false.
    if (!out) return;
    set_result(res, std::move(out));
    done = true;
  });
  if (status != 0 || done) return status;
  // Not the fused form: the gate and up products, then the down projection of their activations.
  mlx_array gate_up[2] = {mlx_array_new(), mlx_array_new()};
  // A count of 2 makes this read only the gate and up entries. A null biases can be passed on as
  // it is, because the shared body fills in empty handles.
  int result = mlx_parly_quantized_matmul_many(gate_up, 2, x, w, scales, biases, true, group_size, bits, mode, s);
  if (result == 0) {
    // biases is tested before indexing, since biases[2] on a null array would be an invalid read.
    result = mlx_parly_quantized_matmul_silu(res, gate_up[0], gate_up[1], w[2], scales[2],
                                             biases ? biases[2] : mlx_array{nullptr}, addend, true, group_size, bits,
                                             mode, s);
  }
  // Both temporaries are released whether the products succeeded or not, so the failure path must
  // not return before this point.
  mlx_array_free(gate_up[0]);
  mlx_array_free(gate_up[1]);
  return result;
}
