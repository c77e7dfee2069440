// Matrix products of the C interface: mlx_matmul (batched float product) and the quantised
// family (mlx_quantized_matmul, mlx_dequantize, mlx_quantize) in the modes "affine" (4 bits) and
// "mxfp8", and the quantised product of one input through several matrices at once (behind the
// shim's mlx_parly_quantized_matmul_many and _many_add). Checks happen here; the arithmetic is in
// kernels/.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/dense.h"
#include "kernels/quant.h"
#include "kernels/quant_internal.h"
#include "kernels/silu.h"
#include "kernels/thread_pool.h"
#include "mlx/c/ops.h"
#include "runtime/array_impl.h"
#include "runtime/nn_common.h"
#include "runtime/nn_linear.h"

namespace parly::mlxrt::nn {
namespace {

using kernels::Fp8Matrix;
using kernels::Q4Matrix;
using kernels::ScaleType;

// The mode fixes how a 32-bit weight word is read, as eight 4-bit codes for Affine or as four
// bytes for Mxfp8, and which of the two matrix views in QuantizedOperand is filled.
enum class Mode { Affine, Mxfp8 };

// Filled and checked by quant_params: the defaults are already in place and group_size is
// positive, so later code divides by it without another test.
struct QuantParams {
  Mode mode;
  int group_size;
  int bits;
};

// Mode and defaults as MLX documents them: affine 64/4, mxfp8 32/8. Only what the kernels serve
// is accepted: affine with 4 bits, mxfp8 with group 32 and 8 bits.
QuantParams quant_params(const char* op, const char* mode, mlx_optional_int group_size, mlx_optional_int bits) {
  // The null test has to come before the string_view is built, because building one from a null
  // pointer is undefined behaviour.
  const std::string_view m = mode ? mode : "";
  QuantParams p{};
  if (m == "affine") {
    p = {Mode::Affine, group_size.has_value ? group_size.value : 64, bits.has_value ? bits.value : 4};
    if (p.bits != 4) {
      fail(std::string("[") + op + "] Affine quantization with " + std::to_string(p.bits) +
           " bits is not supported; only 4 bits are.");
    }
    // Zero must be refused here, since quantized_operand and mlx_quantize take remainders and
    // quotients by the group size.
    if (p.group_size <= 0) {
      fail(std::string("[") + op + "] The group size must be positive, got " + std::to_string(p.group_size) + ".");
    }
  } else if (m == "mxfp8") {
    p = {Mode::Mxfp8, group_size.has_value ? group_size.value : 32, bits.has_value ? bits.value : 8};
    // The numbers are fixed because nothing downstream carries them: Fp8Matrix has no group size
    // field, and mlx_quantize steps through the input with a literal 32.
    if (p.group_size != 32 || p.bits != 8) {
      fail(std::string("[") + op + "] mxfp8 quantization requires group size 32 and 8 bits, got " +
           std::to_string(p.group_size) + " and " + std::to_string(p.bits) + ".");
    }
  } else {
    fail(std::string("[") + op + "] Invalid quantization mode '" + std::string(m) + "'.");
  }
  return p;
}

// Tells the 4-bit kernels how to read the raw scale and bias pointers in Q4Matrix, which carry no
// type of their own. A float64 array is refused along with the integer types.
ScaleType scale_type_of(mlx_dtype dtype, const char* op) {
  switch (dtype) {
    case MLX_FLOAT32:
      return ScaleType::Float32;
    case MLX_FLOAT16:
      return ScaleType::Float16;
    case MLX_BFLOAT16:
      return ScaleType::BFloat16;
    default:
      fail(std::string("[") + op + "] Scales and biases must be float32, float16 or bfloat16, got " +
           dtype_name(dtype) + ".");
  }
}

// The packed matrix and its scales, checked against each other, as row-contiguous arrays the
// kernels can read. Holds the arrays so the views stay valid.
struct QuantizedOperand {
  // Owners of the memory that q4 or fp8 points into. The views hold plain pointers, so an operand
  // has to outlive every kernel call that uses its view. For mxfp8, biases stays null.
  ArrayPtr w, scales, biases;
  Mode mode;
  // k counts unpacked columns, not words. A 4-bit weight of shape [2, 16] has rows = 2 and k =
  // 128.
  int64_t rows = 0, k = 0;
  // One of the two views is set, according to mode, and the other stays default-constructed. Test
  // the mode before reading either.
  Q4Matrix q4;
  Fp8Matrix fp8;
};

// Turns three arrays into one operand or fails. The order matters: type and rank are settled
// before shape is indexed, k is derived from the weight before the scales are compared with it,
// and the views are taken last, from the contiguous copies or originals held in q. The product
// code relies on these checks and does not repeat them.
QuantizedOperand quantized_operand(const char* op, const ArrayPtr& w, const ArrayPtr& scales, const ArrayPtr& biases,
                                   const QuantParams& p) {
  QuantizedOperand q;
  q.mode = p.mode;
  if (w->dtype != MLX_UINT32) {
    fail(std::string("[") + op + "] The quantized weight must be uint32, got " + dtype_name(w->dtype) + ".");
  }
  if (w->ndim() != 2 || scales->ndim() != 2) {
    fail(std::string("[") + op + "] Expected 2-dimensional weight and scales, got weight " + shape_to_string(w->shape) +
         " and scales " + shape_to_string(scales->shape) + ".");
  }
  const int64_t per_word = p.mode == Mode::Affine ? 8 : 4;
  q.rows = w->shape[0];
  // Widened before the multiplication, so the unpacked column count is computed in 64 bits even
  // though shapes hold ints.
  q.k = static_cast<int64_t>(w->shape[1]) * per_word;
  // The remainder is tested as well as the quotient. With k = 96 and groups of 64, 96 / 64 gives
  // 1, so a one-column scales array would pass the last comparison although 32 columns had no
  // scale.
  if (q.k % p.group_size != 0 || scales->shape[0] != q.rows || scales->shape[1] != q.k / p.group_size) {
    fail(std::string("[") + op + "] Shape of scales " + shape_to_string(scales->shape) + " does not match weight " +
         shape_to_string(w->shape) + " with group size " + std::to_string(p.group_size) + ".");
  }
  q.w = contiguous(w);
  if (p.mode == Mode::Affine) {
    // An absent bias arrives as a null pointer, so this test must stay ahead of the lines that
    // read its shape and type.
    if (!biases) fail(std::string("[") + op + "] Affine quantization requires biases.");
    if (biases->shape != scales->shape) {
      fail(std::string("[") + op + "] Shape of biases " + shape_to_string(biases->shape) + " does not match scales " +
           shape_to_string(scales->shape) + ".");
    }
    // Q4Matrix has a single ScaleType for both pointers, so biases of another type would be read
    // with the wrong width or format.
    if (biases->dtype != scales->dtype) {
      fail(std::string("[") + op + "] Scales and biases must have the same type, got " + dtype_name(scales->dtype) +
           " and " + dtype_name(biases->dtype) + ".");
    }
    const ScaleType st = scale_type_of(scales->dtype, op);
    q.scales = contiguous(scales);
    q.biases = contiguous(biases);
    q.q4 = {q.w->data<uint32_t>(), q.scales->raw_data(), q.biases->raw_data(), st, q.rows, q.k, p.group_size};
  } else {
    if (biases) fail(std::string("[") + op + "] mxfp8 quantization does not use biases.");
    if (scales->dtype != MLX_UINT8) {
      fail(std::string("[") + op + "] mxfp8 scales must be uint8, got " + dtype_name(scales->dtype) + ".");
    }
    q.scales = contiguous(scales);
    // The uint32 words are read as plain bytes, one per column. mlx_quantize writes them through
    // the same kind of cast, so both ends agree on the order of bytes within a word.
    q.fp8 = {reinterpret_cast<const uint8_t*>(q.w->raw_data()), q.scales->data<uint8_t>(), q.rows, q.k};
  }
  return q;
}

void dequantize_into(const QuantizedOperand& q, float* out) {
  // Rows in parallel chunks; the work is tiny per row.
  constexpr int64_t kRows = 64;
  // Rounds up so that a short last chunk is kept: 130 rows give 3 chunks, covering rows 0 to 63,
  // 64 to 127 and 128 to 129. With no rows there are no chunks. The chunks write separate
  // stretches of out, so the tasks need no lock.
  const int64_t chunks = (q.rows + kRows - 1) / kRows;
  kernels::parallel_for(static_cast<size_t>(chunks), [&](size_t c) {
    const int64_t r0 = static_cast<int64_t>(c) * kRows;
    const int64_t r1 = std::min(q.rows, r0 + kRows);
    if (q.mode == Mode::Affine)
      kernels::q4_dequantize_rows(q.q4, r0, r1, out + r0 * q.k);
    else
      kernels::fp8_dequantize_rows(q.fp8, r0, r1, out + r0 * q.k);
  });
}

// Batched float product of a [..., m, k] and b [..., k, n] (1-D operands as in NumPy).
ArrayPtr matmul_arrays(const char* op, const ArrayPtr& a_in, const ArrayPtr& b_in, mlx_dtype out_type) {
  if (a_in->ndim() == 0 || b_in->ndim() == 0) {
    fail(std::string("[") + op + "] Got 0 dimension input. Inputs must have at least one dimension.");
  }
  Shape as = a_in->shape, bs = b_in->shape;
  const bool a_vec = as.size() == 1, b_vec = bs.size() == 1;
  // A vector on the left becomes [1, k] and one on the right [k, 1], so the code below deals with
  // matrices alone. The added 1 is left out again when out_shape is built. For example, a of shape
  // [3] times b of shape [2, 3, 4] gives [2, 4].
  if (a_vec) as.insert(as.begin(), 1);
  if (b_vec) bs.push_back(1);
  const int m = as[as.size() - 2], k = as.back(), n = bs.back();
  if (bs[bs.size() - 2] != k) {
    fail(std::string("[") + op + "] Last dimension of first input with shape " + shape_to_string(a_in->shape) +
         " must match second to last dimension of second input with shape " + shape_to_string(b_in->shape) + ".");
  }
  // The leading dimensions broadcast apart from the matrix dimensions. Shapes [2, 1, m, k] and [3,
  // k, n] have batches [2, 1] and [3], which combine to [2, 3].
  const Shape a_batch(as.begin(), as.end() - 2), b_batch(bs.begin(), bs.end() - 2);
  const Shape batch = broadcast_shapes(a_batch, b_batch, op);

  // Both views are kept in named variables because ap and bp point into them until the last
  // product has run.
  const ArrayPtr a = f32_view(a_in);
  const ArrayPtr b = f32_view(b_in);
  Shape out_shape = batch;
  if (!a_vec) out_shape.push_back(m);
  if (!b_vec) out_shape.push_back(n);
  // The kernels write float32 whatever out_type is. The result takes its final type in finish(),
  // which therefore has to come after the last write.
  F32Result out(out_shape, out_type);

  const int64_t nb = product(batch);
  const int64_t a_mat = static_cast<int64_t>(m) * k, b_mat = static_cast<int64_t>(k) * n;
  const float* ap = a->data<float>();
  const float* bp = b->data<float>();
  float* cp = out.data();
  // An output without elements skips the kernels. k is not part of the test, because with k = 0
  // the output still has m * n values.
  if (nb > 0 && m > 0 && n > 0) {
    // The first three cases hand the whole batch to one kernel call. A step of 0 makes the kernel
    // read the same matrix for each product: with a batch of [5] for a and [1] for b, a advances
    // by m * k values per product while b stays in place.
    if (a_batch == batch && b_batch == batch) {
      kernels::matmul_f32(ap, a_mat, bp, b_mat, cp, nb, m, k, n);
    } else if (product(a_batch) == 1 && b_batch == batch) {
      kernels::matmul_f32(ap, 0, bp, b_mat, cp, nb, m, k, n);
    } else if (a_batch == batch && product(b_batch) == 1) {
      kernels::matmul_f32(ap, a_mat, bp, 0, cp, nb, m, k, n);
    } else {
      // General broadcast: one product per output batch, operands found through their strides.
      ArrayImpl a_shape_only, b_shape_only;
      // These two arrays carry just a batch shape and its strides, because broadcast_strides takes
      // an array. Their strides count whole matrices, which is why the offsets are multiplied by
      // a_mat and b_mat below.
      a_shape_only.shape = a_batch;
      b_shape_only.shape = b_batch;
      a_shape_only.strides = row_major_strides(a_batch);
      b_shape_only.strides = row_major_strides(b_batch);
      const Strides sa = broadcast_strides(a_shape_only, batch, op);
      const Strides sb = broadcast_strides(b_shape_only, batch, op);
      for (int64_t i = 0; i < nb; ++i) {
        // Splits the flat output index into batch coordinates, last dimension first, and sums each
        // operand's offset. For batches [2, 1] and [1, 3] the output batch is [2, 3], with sa =
        // [1, 0] and sb = [0, 1]. Index i = 4 gives coordinates (1, 1), so the product uses matrix
        // 1 of a and matrix 1 of b.
        int64_t rest = i, oa = 0, ob = 0;
        for (size_t d = batch.size(); d-- > 0;) {
          const int64_t idx = rest % batch[d];
          rest /= batch[d];
          oa += idx * sa[d];
          ob += idx * sb[d];
        }
        kernels::matmul_f32(ap + oa * a_mat, 0, bp + ob * b_mat, 0, cp + i * m * n, 1, m, k, n);
      }
    }
  }
  return out.finish();
}

// The checked addend of one product (null for none): 1-D, one floating value per output column.
ArrayPtr checked_addend(const char* op, mlx_array handle, size_t index, int64_t width) {
  ArrayPtr a = optional_array_of(handle);
  // An empty handle is a valid way to say that this matrix has no addend, so it is passed on as
  // null and not reported.
  if (!a) return a;
  if (!is_floating(a->dtype)) {
    fail(std::string("[") + op + "] The addend of matrix " + std::to_string(index) + " must be floating point, got " +
         dtype_name(a->dtype) + ".");
  }
  // Broadcasting is deliberately not offered: a length of 1 is refused unless the product itself
  // is one column wide. The kernels read width values from this pointer.
  if (a->ndim() != 1 || a->shape[0] != width) {
    fail(std::string("[") + op + "] The addend of matrix " + std::to_string(index) + " must be 1-dimensional with " +
         std::to_string(width) + " values, got shape " + shape_to_string(a->shape) + ".");
  }
  return a;
}

// The ordinary element-wise sum, for the sums that are not float32 ones (the product is rounded
// to its own type first, so adding inside the kernel would give other bits).
ArrayPtr add_separately(const char* op, const ArrayPtr& a, const ArrayPtr& b) {
  const mlx_array ha = new_handle(a), hb = new_handle(b);
  mlx_array res = mlx_array_new();
  const int status = mlx_add(&res, ha, hb, mlx_stream{});
  // The array is taken out of the handle before the handle is freed. The failure is raised after
  // the three frees, so a throw leaves no handle behind.
  ArrayPtr out = status == 0 ? array_of(res) : nullptr;
  mlx_array_free(ha);
  mlx_array_free(hb);
  mlx_array_free(res);
  if (!out) fail(std::string("[") + op + "] Adding the addend to the product failed.");
  return out;
}

}  // namespace

std::vector<ArrayPtr> quantized_matmul_many(mlx_array x, std::span<const mlx_array> w,
                                            std::span<const mlx_array> scales, std::span<const mlx_array> biases,
                                            bool transpose, mlx_optional_int group_size, mlx_optional_int bits,
                                            const char* mode, std::span<const mlx_array> addends, const ArrayPtr& up) {
  constexpr const char* op = "quantized_matmul";
  if (scales.size() != w.size() || biases.size() != w.size()) {
    fail("[quantized_matmul] Expected as many scales and biases as weights, got " + std::to_string(w.size()) +
         " weights, " + std::to_string(scales.size()) + " scales and " + std::to_string(biases.size()) + " biases.");
  }
  // Every check comes before any product, so a refused call has computed nothing.
  const auto p = quant_params(op, mode, group_size, bits);
  // Not const, because the activated input may take its place further down. The lambda out_type
  // captures it by reference and so sees whichever array is current.
  ArrayPtr xa = array_of(x);
  if (up && (xa->dtype != MLX_FLOAT32 || up->dtype != MLX_FLOAT32 || xa->shape != up->shape)) {
    fail("[quantized_matmul] The gate and up operands must be float32 arrays of one shape.");
  }
  std::vector<QuantizedOperand> qs;
  qs.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    qs.push_back(quantized_operand(op, array_of(w[i]), array_of(scales[i]), optional_array_of(biases[i]), p));
  }
  require_floating(xa->dtype, op, "The input");
  if (xa->ndim() == 0) fail("[quantized_matmul] The input must have at least one dimension.");
  for (const QuantizedOperand& q : qs) {
    // The transpose flag swaps the two sizes. A weight with 64 rows and k = 128 takes inputs 64
    // wide and gives 128 columns without transpose, and takes inputs 128 wide and gives 64 columns
    // with it.
    if (!transpose && xa->shape.back() != q.rows) {
      fail("[quantized_matmul] Last dimension of the input with shape " + shape_to_string(xa->shape) +
           " must match the rows of the dequantized weight, " + std::to_string(q.rows) + ".");
    }
    if (transpose && xa->shape.back() != q.k) {
      fail("[quantized_matmul] Last dimension of the input with shape " + shape_to_string(xa->shape) +
           " does not match the expanded quantized weight of " + std::to_string(q.k) + " columns.");
    }
  }
  // Affine scales take part in type promotion, so a float16 input with float32 scales gives
  // float32. The uint8 scales of mxfp8 are left out and the result keeps the input's type.
  auto out_type = [&](const QuantizedOperand& q) {
    return p.mode == Mode::Affine ? promote_types(xa->dtype, q.scales->dtype) : xa->dtype;
  };
  if (!addends.empty() && addends.size() != w.size()) {
    fail("[quantized_matmul] Expected no addends or one per weight, got " + std::to_string(addends.size()) +
         " addends for " + std::to_string(w.size()) + " weights.");
  }
  // Each product's addend, checked like everything else before any product runs. Float32 sums
  // are taken in the kernels (the addend widened once here, exactly); any other sum is the
  // ordinary add after the product.
  std::vector<ArrayPtr> fused(qs.size()), separate(qs.size());
  for (size_t i = 0; i < addends.size(); ++i) {
    // The output width is the dimension of the matrix that the input does not consume.
    const int64_t width = transpose ? qs[i].rows : qs[i].k;
    ArrayPtr a = checked_addend(op, addends[i], i, width);
    if (!a) continue;
    // Without transpose the product goes through matmul_arrays, which takes no addend, so even a
    // float32 sum is then left to add_separately. A float64 addend also goes that way.
    const bool f32_sum = transpose && out_type(qs[i]) == MLX_FLOAT32 &&
                         (a->dtype == MLX_FLOAT32 || a->dtype == MLX_FLOAT16 || a->dtype == MLX_BFLOAT16);
    (f32_sum ? fused[i] : separate[i]) = std::move(a);
  }
  for (ArrayPtr& a : fused) {
    if (a) a = f32_view(a);
  }
  // Call this on finished products, since the separate sum must start from values already rounded
  // to the product's type. A product with no separate addend passes through unchanged.
  auto add_the_rest = [&](std::vector<ArrayPtr>& products) {
    for (size_t i = 0; i < products.size(); ++i) {
      if (separate[i]) products[i] = add_separately(op, products[i], separate[i]);
    }
    return products;
  };

  // The activation rides in the product's preparation only where the product reads float32
  // activations into a float32 result; elsewhere it is computed first, with the same function.
  const bool fuse_silu = up && transpose && qs.size() == 1 && out_type(qs[0]) == MLX_FLOAT32;
  // The replacement has the same shape and the same float32 type as the input it replaces, so the
  // dimension checks and the addend sorting already done still hold.
  if (up && !fuse_silu) {
    const ArrayPtr g = f32_view(xa), u = f32_view(up);
    ArrayPtr activated = make_array(g->shape, MLX_FLOAT32);
    kernels::silu_multiply_f32(g->data<float>(), u->data<float>(), static_cast<int64_t>(g->size()),
                               activated->mutable_data<float>());
    xa = std::move(activated);
  }
  // Keeps the float view alive for as long as up_data is in use.
  const ArrayPtr up_f32 = fuse_silu ? f32_view(up) : nullptr;
  const float* up_data = up_f32 ? up_f32->data<float>() : nullptr;

  std::vector<ArrayPtr> results;
  results.reserve(qs.size());
  if (!transpose) {
    // x @ W with W dequantised as [rows, k]: not a hot path, so dequantise and multiply.
    for (const QuantizedOperand& q : qs) {
      auto full = make_array({static_cast<int>(q.rows), static_cast<int>(q.k)}, MLX_FLOAT32);
      dequantize_into(q, full->mutable_data<float>());
      // Passing the same out_type as the transposed path gives both directions the same result
      // type. A 1-D input is handled by matmul_arrays and gives a 1-D result.
      results.push_back(matmul_arrays(op, xa, full, out_type(q)));
    }
    return add_the_rest(results);
  }

  // Every matrix has k = the input's last dimension, so they all take the same activations.
  const ArrayPtr xf = f32_view(xa);
  const int64_t k = xa->shape.back();
  // Leading dimensions are flattened into rows: an input of shape [2, 3, 128] is multiplied as m =
  // 6 rows of 128 values. The output shape restores them, with the last dimension replaced by the
  // matrix's rows.
  const int64_t m = product(xa->shape) / std::max<int64_t>(k, 1);
  std::vector<F32Result> outs;
  // Space is reserved first so that adding a result does not move the earlier ones, whose data
  // pointers are already stored in out_data.
  outs.reserve(qs.size());
  std::vector<float*> out_data;
  std::vector<const float*> addend_data;
  // Has one entry per matrix even when no addends were passed, because fused was sized from qs.
  // Index 0 is therefore valid for the single-matrix kernels, and null means nothing to add.
  for (const ArrayPtr& a : fused) addend_data.push_back(a ? a->data<float>() : nullptr);
  for (const QuantizedOperand& q : qs) {
    Shape out_shape = xa->shape;
    out_shape.back() = static_cast<int>(q.rows);
    outs.emplace_back(out_shape, out_type(q));
    out_data.push_back(outs.back().data());
  }
  if (k == 0) {
    // Empty sums: zeros, plus the addend as the separate add would give it.
    for (size_t i = 0; i < qs.size(); ++i) {
      std::fill(out_data[i], out_data[i] + m * qs[i].rows, 0.0f);
      kernels::detail::add_to_rows(addend_data[i], m, qs[i].rows, 0, qs[i].rows, out_data[i]);
    }
  } else if (p.mode == Mode::Affine) {
    std::vector<Q4Matrix> views;
    // The views are small copies of pointers and sizes. The arrays behind them stay owned by qs,
    // which lives to the end of the function.
    for (const QuantizedOperand& q : qs) views.push_back(q.q4);
    if (up_data) {
      kernels::q4_matmul_t_silu(xf->data<float>(), up_data, m, views[0], addend_data[0], out_data[0]);
    } else if (views.size() == 1) {
      kernels::q4_matmul_t_add(xf->data<float>(), m, views[0], addend_data[0], out_data[0]);
    } else {
      kernels::q4_matmul_t_many_add(xf->data<float>(), m, views, addend_data, out_data);
    }
  } else {
    std::vector<Fp8Matrix> views;
    for (const QuantizedOperand& q : qs) views.push_back(q.fp8);
    if (up_data) {
      kernels::fp8_matmul_t_silu(xf->data<float>(), up_data, m, views[0], addend_data[0], out_data[0]);
    } else if (views.size() == 1) {
      kernels::fp8_matmul_t_add(xf->data<float>(), m, views[0], addend_data[0], out_data[0]);
    } else {
      kernels::fp8_matmul_t_many_add(xf->data<float>(), m, views, addend_data, out_data);
    }
  }
  // Finishing happens once the kernels have returned, in matrix order, so results[i] still belongs
  // to w[i] when add_the_rest looks up its addend.
  for (F32Result& out : outs) results.push_back(out.finish());
  return add_the_rest(results);
}

ArrayPtr quantized_feed_forward(mlx_array x, std::span<const mlx_array, 3> w, std::span<const mlx_array, 3> scales,
                                std::span<const mlx_array, 3> biases, mlx_array addend, mlx_optional_int group_size,
                                mlx_optional_int bits, const char* mode) {
  // Uses the name of the separate product, so a failure reads the same whichever route the caller
  // took.
  constexpr const char* op = "quantized_matmul";
  const auto p = quant_params(op, mode, group_size, bits);
  const ArrayPtr xa = array_of(x);
  // Leaves before the matrices are looked at, but after the mode has been checked. Null means that
  // the caller must run the separate products, while a malformed argument throws.
  if (p.mode != Mode::Affine || xa->dtype != MLX_FLOAT32 || xa->ndim() == 0) return nullptr;
  std::vector<QuantizedOperand> qs;
  for (size_t i = 0; i < 3; ++i) {
    qs.push_back(quantized_operand(op, array_of(w[i]), array_of(scales[i]), optional_array_of(biases[i]), p));
  }
  const bool float32_results = std::all_of(qs.begin(), qs.end(), [](const QuantizedOperand& q) {
    return promote_types(MLX_FLOAT32, q.scales->dtype) == MLX_FLOAT32;
  });
  const int64_t k = xa->shape.back();
  // For an input 512 wide, gate and up matrices of 2048 rows by 512 columns need a down projection
  // with k = 2048. The final width is the down projection's own row count and is free.
  const bool agree = k == qs[0].k && qs[1].k == k && qs[1].rows == qs[0].rows && qs[2].k == qs[0].rows;
  ArrayPtr add = optional_array_of(addend);
  const bool float32_addend =
      !add || add->dtype == MLX_FLOAT32 || add->dtype == MLX_FLOAT16 || add->dtype == MLX_BFLOAT16;
  // Excluding k = 0 here also keeps the division that computes m defined.
  if (!float32_results || !agree || !float32_addend || k == 0) return nullptr;
  // The addend's shape is checked after the last null return. A wrong length in a call this path
  // would take throws, while an addend of an unsupported type has already sent the caller to the
  // separate products.
  if (add) add = f32_view(checked_addend(op, addend, 0, qs[2].rows));

  const ArrayPtr xf = f32_view(xa);
  const int64_t m = product(xa->shape) / k;
  Shape out_shape = xa->shape;
  out_shape.back() = static_cast<int>(qs[2].rows);
  F32Result out(out_shape, MLX_FLOAT32);
  kernels::q4_feed_forward(xf->data<float>(), m, qs[0].q4, qs[1].q4, qs[2].q4, add ? add->data<float>() : nullptr,
                           out.data());
  return out.finish();
}

}  // namespace parly::mlxrt::nn

using namespace parly::mlxrt;

extern "C" int mlx_matmul(mlx_array* res, const mlx_array a, const mlx_array b, const mlx_stream) {
  return guarded([&] {
    const ArrayPtr& x = array_of(a);
    const ArrayPtr& y = array_of(b);
    // The promoted type is tested, not each input, so an integer matrix times a float32 one is
    // accepted and two integer matrices are refused.
    const mlx_dtype out_type = promote_types(x->dtype, y->dtype);
    if (!is_floating(out_type)) {
      fail("[matmul] Only real floating point types are supported but " + std::string(dtype_name(x->dtype)) + " and " +
           dtype_name(y->dtype) + " were provided which results in " + dtype_name(out_type) +
           ", which is not a real floating point type.");
    }
    set_result(res, nn::matmul_arrays("matmul", x, y, out_type));
  });
}

extern "C" int mlx_quantized_matmul(mlx_array* res, const mlx_array x, const mlx_array w, const mlx_array scales,
                                    const mlx_array biases, bool transpose, mlx_optional_int group_size,
                                    mlx_optional_int bits, const char* mode, const mlx_stream) {
  return guarded([&] {
    // One-element arrays turn the single call into the many-matrix form. With addends and up left
    // at their defaults, exactly one result comes back, so out[0] exists.
    const mlx_array ws[] = {w};
    const mlx_array ss[] = {scales};
    const mlx_array bs[] = {biases};
    auto out = nn::quantized_matmul_many(x, ws, ss, bs, transpose, group_size, bits, mode);
    set_result(res, std::move(out[0]));
  });
}

extern "C" int mlx_dequantize(mlx_array* res, const mlx_array w, const mlx_array scales, const mlx_array biases,
                              mlx_optional_int group_size, mlx_optional_int bits, const char* mode,
                              mlx_optional_dtype dtype, const mlx_stream) {
  return guarded([&] {
    constexpr const char* op = "dequantize";
    const auto p = nn::quant_params(op, mode, group_size, bits);
    const auto q = nn::quantized_operand(op, array_of(w), array_of(scales), optional_array_of(biases), p);
    // Without a requested type: the scales' type for affine; mxfp8 scales say nothing about it,
    // so bfloat16, as MLX documents.
    mlx_dtype out_type = p.mode == nn::Mode::Affine ? q.scales->dtype : MLX_BFLOAT16;
    if (dtype.has_value) {
      // The type is a raw value from the C caller, so it is checked before is_floating and
      // dtype_name are asked about it.
      check_dtype(dtype.value, op);
      if (!is_floating(dtype.value)) {
        fail(std::string("[dequantize] The output type must be floating point, got ") + dtype_name(dtype.value) + ".");
      }
      out_type = dtype.value;
    }
    nn::F32Result out({static_cast<int>(q.rows), static_cast<int>(q.k)}, out_type);
    nn::dequantize_into(q, out.data());
    set_result(res, out.finish());
  });
}

extern "C" int mlx_quantize(mlx_vector_array* res, const mlx_array w, mlx_optional_int group_size,
                            mlx_optional_int bits, const char* mode, const mlx_stream) {
  return guarded([&] {
    constexpr const char* op = "quantize";
    const auto p = nn::quant_params(op, mode, group_size, bits);
    const ArrayPtr& wa = array_of(w);
    nn::require_floating(wa->dtype, op, "The matrix to be quantized");
    if (wa->ndim() < 2) {
      fail("[quantize] The matrix to be quantized must have at least 2 dimensions but it has only " +
           std::to_string(wa->ndim()) + ".");
    }
    const int64_t k = wa->shape.back();
    const int64_t rows = nn::product(wa->shape) / std::max<int64_t>(k, 1);
    const int64_t per_word = p.mode == nn::Mode::Affine ? 8 : 4;
    // Divisibility by the group size alone is not enough. With affine groups of 4, k = 12 splits
    // into 3 groups but fills only one and a half words. For mxfp8 the group size of 32 already
    // implies whole words, so the message mentions 8 for affine alone.
    if (k % p.group_size != 0 || k % per_word != 0) {
      fail("[quantize] The last dimension of the matrix must be divisible by the group size " +
           std::to_string(p.group_size) + (p.mode == nn::Mode::Affine ? " and by 8" : "") + ", got shape " +
           shape_to_string(wa->shape) + ".");
    }
    const ArrayPtr wf = nn::f32_view(wa);
    const float* src = wf->data<float>();
    const int64_t groups = k / p.group_size;

    // The leading dimensions are kept. An affine w of shape [3, 256] with groups of 64 gives
    // packed words of shape [3, 32] and scales of shape [3, 4].
    Shape packed_shape = wa->shape;
    packed_shape.back() = static_cast<int>(k / per_word);
    Shape scale_shape = wa->shape;
    scale_shape.back() = static_cast<int>(groups);
    ArrayPtr packed = make_array(packed_shape, MLX_UINT32);
    uint32_t* words = packed->mutable_data<uint32_t>();

    if (p.mode == nn::Mode::Mxfp8) {
      ArrayPtr sc = make_array(scale_shape, MLX_UINT8);
      uint8_t* sp = sc->mutable_data<uint8_t>();
      auto* bytes = reinterpret_cast<uint8_t*>(words);
      kernels::parallel_for_range(static_cast<size_t>(rows * groups), 256, [&](size_t g0, size_t g1) {
        // One flat index covers all rows because k is a multiple of 32: group j of row r is g = r
        // * groups + j, and g * 32 equals r * k + j * 32. The source value and the packed byte
        // share that offset, one byte per value, and groups do not overlap between tasks.
        for (size_t g = g0; g < g1; ++g) sp[g] = kernels::fp8_quantize_group(src + g * 32, bytes + g * 32);
      });
      set_result(res, std::vector<ArrayPtr>{packed, sc});
      return;
    }

    // Affine: scales and biases in w's type; codes are chosen against the stored (rounded) values.
    const mlx_dtype st = wa->dtype == MLX_FLOAT64 ? MLX_FLOAT32 : wa->dtype;
    nn::F32Result scales(scale_shape, st), biases(scale_shape, st);
    float* sp = scales.data();
    float* bp = biases.data();
    // Gives the value that will be read back after storage. With float16 scales, 0.1 becomes
    // 0.0999755859375. Float32 passes through unchanged.
    auto round_to = [&](float v) {
      if (st == MLX_FLOAT16) return f16_to_f32(f32_to_f16(v));
      if (st == MLX_BFLOAT16) return bf16_to_f32(f32_to_bf16(v));
      return v;
    };
    kernels::parallel_for_range(static_cast<size_t>(rows), 16, [&](size_t r0, size_t r1) {
      // One unpacked row with a byte per code, private to the task and overwritten for each row it
      // handles.
      std::vector<uint8_t> codes(static_cast<size_t>(k));
      for (size_t r = r0; r < r1; ++r) {
        for (int64_t g = 0; g < groups; ++g) {
          const float* grp = src + r * k + g * p.group_size;
          auto gp = kernels::q4_group_params(grp, p.group_size);
          // Rounding has to come before q4_encode_group, which receives gp. Encoding with the
          // unrounded pair could pick codes that are not the nearest ones once the stored scale
          // and bias are applied.
          gp.scale = round_to(gp.scale);
          gp.bias = round_to(gp.bias);
          sp[r * groups + g] = gp.scale;
          bp[r * groups + g] = gp.bias;
          kernels::q4_encode_group(grp, p.group_size, gp, codes.data() + g * p.group_size);
        }
        // Packs eight codes into each word, so row r starts at word r * (k / 8): with k = 64, row
        // 2 starts at word 16. Rows begin on word boundaries, so tasks never share a word.
        kernels::q4_pack_row(codes.data(), k, words + r * (k / 8));
      }
    });
    // The caller tells the modes apart by count as well: affine returns packed words, scales and
    // biases in that order, while mxfp8 returned two arrays above.
    set_result(res, std::vector<ArrayPtr>{packed, scales.finish(), biases.finish()});
  });
}
