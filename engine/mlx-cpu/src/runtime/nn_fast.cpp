// The fused layer operations of the C interface: RMS norm, rotary embedding and scaled
// dot-product attention. Inputs of any floating type are read as float32, results are returned
// in the promoted input type.
#include <cmath>
#include <string>
#include <string_view>

#include "kernels/attention.h"
#include "kernels/dense.h"
#include "mlx/c/fast.h"
#include "mlx/c/parly/rope_rows.h"
#include "mlx/c/ops.h"
#include "mlx/c/parly/add_rms_norm.h"
#include "runtime/array_impl.h"
#include "runtime/nn_common.h"

using namespace parly::mlxrt;

// Validates arrays, brings them to float32 or to strided rows the kernels can read, and hands
// plain pointers to one kernel call per operation. Results are computed in float32 and converted
// at the end where the result type differs. The fused add and norm falls back on the separate add
// and this norm when its operands do not qualify. Both rotary entry points, one for an array and
// one for a list of raw row blocks, take base frequencies from the same helper. Attention reads
// keys and values in place where their layout allows it.
extern "C" int mlx_fast_rms_norm(mlx_array* res, const mlx_array x, const mlx_array weight, float eps,
                                 const mlx_stream) {
  return guarded([&] {
    const ArrayPtr& xa = array_of(x);
    const ArrayPtr wa = optional_array_of(weight);
    nn::require_floating(xa->dtype, "rms_norm", "The input");
    if (xa->ndim() == 0) fail("[rms_norm] Input must have at least 1 dimension but got input with 0 dimensions.");
    const int dim = xa->shape.back();
    mlx_dtype out_type = xa->dtype;
    ArrayPtr wf;
    // Without a weight, wf stays null, which is what the kernel receives, and the result keeps the
    // type of x.
    if (wa) {
      if (wa->ndim() != 1) {
        fail("[rms_norm] weight must have 1 dimension but has " + std::to_string(wa->ndim()) + " dimensions.");
      }
      if (wa->shape[0] != dim) {
        fail("[rms_norm] weight must have the same size as the last dimension of x but has " +
             std::to_string(wa->shape[0]) + " elements.");
      }
      nn::require_floating(wa->dtype, "rms_norm", "The weight");
      out_type = promote_types(xa->dtype, wa->dtype);
      wf = nn::f32_view(wa);
    }
    const ArrayPtr xf = nn::f32_view(xa);
    nn::F32Result out(xa->shape, out_type);
    // Every axis but the last is folded into a row count: shape [2, 3, 4] gives 24 / 4 = 6 rows of
    // 4. An empty last axis gives 0 rows instead of a division by zero.
    const int64_t rows = dim == 0 ? 0 : nn::product(xa->shape) / dim;
    kernels::rms_norm_f32(xf->data<float>(), wf ? wf->data<float>() : nullptr, eps, rows, dim, out.data());
    set_result(res, out.finish());
  });
}

// Gives a + b in sum and the RMS norm of that total in normed. Both paths compute the two arrays
// completely before setting either result, so a failed check or calculation does not leave only
// one of them updated.
extern "C" int mlx_parly_add_rms_norm(mlx_array* sum, mlx_array* normed, const mlx_array a, const mlx_array b,
                                      const mlx_array weight, float eps, const mlx_stream s) {
  // Float32 operands of one shape and a weight the norm widens to float32 take the fused pass;
  // anything else (broadcasting, other types, a bad weight) goes through the two calls, which
  // also give their own checks and texts.
  if (!sum || !normed) return guarded([] { fail("[add_rms_norm] null result pointer"); });
  const ArrayPtr aa = optional_array_of(a);
  const ArrayPtr ba = optional_array_of(b);
  const ArrayPtr wa = optional_array_of(weight);
  // The fused pass creates both results as float32. A float64 weight is therefore left to
  // mlx_fast_rms_norm, which picks its result type by promotion.
  const auto widened = [](mlx_dtype t) { return t == MLX_FLOAT32 || t == MLX_FLOAT16 || t == MLX_BFLOAT16; };
  // The order of the tests matters: null operands are ruled out before their fields are read, and
  // ndim() >= 1 comes before shape.back(), which is undefined on an empty shape.
  const bool fused = aa && ba && aa->dtype == MLX_FLOAT32 && ba->dtype == MLX_FLOAT32 && aa->shape == ba->shape &&
                     aa->ndim() >= 1 &&
                     (!wa || (wa->ndim() == 1 && wa->shape[0] == aa->shape.back() && widened(wa->dtype)));
  if (!fused) {
    mlx_array total = mlx_array_new();
    int status = mlx_add(&total, a, b, s);
    mlx_array norm = mlx_array_new();
    // The norm runs only if the add succeeded, so the first failing status is the one returned.
    if (status == 0) status = mlx_fast_rms_norm(&norm, total, weight, eps, s);
    if (status == 0) {
      status = guarded([&] {
        set_result(sum, array_of(total));
        set_result(normed, array_of(norm));
      });
    }
    // Both temporary handles are freed whatever the status, after the arrays have been passed on
    // to sum and normed.
    mlx_array_free(norm);
    mlx_array_free(total);
    return status;
  }
  return guarded([&] {
    const ArrayPtr af = nn::f32_view(aa);
    const ArrayPtr bf = nn::f32_view(ba);
    const ArrayPtr wf = wa ? nn::f32_view(wa) : nullptr;
    const int dim = aa->shape.back();
    const int64_t rows = dim == 0 ? 0 : nn::product(aa->shape) / dim;
    nn::F32Result total(aa->shape, MLX_FLOAT32);
    nn::F32Result norm(aa->shape, MLX_FLOAT32);
    kernels::add_rms_norm_f32(af->data<float>(), bf->data<float>(), wf ? wf->data<float>() : nullptr, eps, rows, dim,
                              total.data(), norm.data());
    ArrayPtr total_out = total.finish();
    ArrayPtr norm_out = norm.finish();
    set_result(sum, std::move(total_out));
    set_result(normed, std::move(norm_out));
  });
}

namespace {

// The rotation's frequencies for a base: base^(-2i/dims) for i < dims / 2, taken in double.
std::vector<float> inverse_frequencies(float base, int dims) {
  std::vector<float> inv_freq(static_cast<size_t>(dims / 2));
  for (int i = 0; i < dims / 2; ++i) {
    // Starting from -2.0 keeps the exponent in floating point; integer division would truncate it
    // to 0 for each i here. For base 10000 and dims 8 the exponents 0, -0.25, -0.5 and -0.75 give
    // 1, 0.1, 0.01 and 0.001.
    inv_freq[static_cast<size_t>(i)] = static_cast<float>(std::pow(static_cast<double>(base), -2.0 * i / dims));
  }
  return inv_freq;
}

}  // namespace

// Rotates over the last two axes, taken as sequence and row, with all axes before them folded into
// one outer count. The frequencies come either from base or from the caller's freqs array, and the
// result has the shape and type of x.
extern "C" int mlx_fast_rope(mlx_array* res, const mlx_array x, int dims, bool traditional, mlx_optional_float base,
                             float scale, int offset, const mlx_array freqs, const mlx_stream) {
  return guarded([&] {
    const ArrayPtr& xa = array_of(x);
    const ArrayPtr fa = optional_array_of(freqs);
    nn::require_floating(xa->dtype, "rope", "The input");
    if (xa->ndim() < 2) {
      fail("[rope] Input must have at least 2 dimensions but got input with " + std::to_string(xa->ndim()) +
           " dimensions.");
    }
    const int dim = xa->shape.back();
    if (dims <= 0 || dims % 2 != 0 || dims > dim) {
      fail("[rope] dims must be positive, even and at most the last dimension " + std::to_string(dim) + ", got " +
           std::to_string(dims) + ".");
    }
    // Equal flags mean that both sources were given or neither was, and both cases are refused.
    if (base.has_value == static_cast<bool>(fa)) {
      fail("[rope] Exactly one of base or freqs must be given.");
    }
    const int half = dims / 2;
    std::vector<float> inv_freq(static_cast<size_t>(half));
    if (fa) {
      if (fa->ndim() != 1 || fa->shape[0] != half) {
        fail("[rope] freqs must be one dimensional with size " + std::to_string(half) + " but got shape " +
             shape_to_string(fa->shape) + ".");
      }
      const ArrayPtr ff = nn::f32_view(fa);
      // The caller's freqs are the reciprocals of what the kernel takes: an entry of 100 becomes
      // 0.01, the same value base 10000 gives at i = 2 with dims 8.
      for (int i = 0; i < half; ++i) inv_freq[i] = 1.0f / ff->data<float>()[i];
    } else {
      inv_freq = inverse_frequencies(base.value, dims);
    }
    const int seq = xa->shape[xa->ndim() - 2];
    // Shape [2, 8, 16, 64] gives 16384 / (16 * 64) = 16 sequences. The divisor is formed in 64
    // bits, and an empty sequence axis gives 0 rather than a division by zero.
    const int64_t outer = (seq == 0 || dim == 0) ? 0 : nn::product(xa->shape) / (int64_t{seq} * dim);
    // Heads split off a projection ([batch, seq, heads, dim] seen as [batch, heads, seq, dim]) are
    // rotated where they lie: copying them first would cost a pass over the pool of its own.
    kernels::RowStrides strides;
    // Reading in place needs float32 data and rows whose elements are adjacent, because the kernel
    // gets a float pointer and steps only for the outer axes. The rank test must precede
    // strides[3]. Row-contiguous float32 input is left out since f32_view returns it uncopied
    // anyway.
    const bool in_place =
        xa->dtype == MLX_FLOAT32 && xa->ndim() == 4 && xa->strides[3] == 1 && !xa->is_row_contiguous();
    // The order is head count, then the steps between batches, heads and sequence positions. A [2,
    // 16, 8, 64] buffer seen as [2, 8, 16, 64] gives {8, 8192, 64, 512}.
    if (in_place) strides = {xa->shape[1], xa->strides[0], xa->strides[1], xa->strides[2]};
    const ArrayPtr xf = in_place ? xa : nn::f32_view(xa);
    nn::F32Result out(xa->shape, xa->dtype);
    kernels::rope_f32(xf->data<float>(), outer, seq, dim, dims, traditional, inv_freq.data(), scale, offset, out.data(),
                      in_place ? &strides : nullptr);
    set_result(res, out.finish());
  });
}

namespace {

// Keys or values as the attention kernel reads them. Float32 rows that are contiguous are read
// where they lie, with their strides, so a cache kept inside a larger buffer is not copied on every
// call; anything else becomes a row-major float32 copy (strides left zero).
ArrayPtr in_place_rows(const ArrayPtr& x, int64_t (&strides)[3]) {
  // A row of at most one element has no next element to step to, so its last stride does not
  // matter. A cache with room for 256 positions of which 10 are used may have shape [1, 8, 10, 64]
  // and strides [131072, 16384, 64, 1]; it is read where it lies, although packed heads would be
  // only 640 apart.
  if (x->dtype == MLX_FLOAT32 && x->ndim() == 4 && (x->strides[3] == 1 || x->shape[3] <= 1) &&
      !x->is_row_contiguous()) {
    for (int i = 0; i < 3; ++i) strides[i] = x->strides[static_cast<size_t>(i)];
    // A zero stride on every axis would read as row-major; only a broadcast of one row does that.
    if (strides[0] != 0 || strides[1] != 0 || strides[2] != 0) return x;
  }
  // All-zero strides are the signal for row-major data, so they must be written together with
  // returning the f32_view array.
  for (int64_t& s : strides) s = 0;
  return nn::f32_view(x);
}

}  // namespace

// Fills one AttentionArgs step by step from the checked shapes, mask, sinks and buffers, then runs
// the kernel on it. The struct holds plain pointers into arrays owned by the locals mask_data,
// sink_data, qf, kf, vf and out, so these must stay alive until the kernel returns.
extern "C" int mlx_fast_scaled_dot_product_attention(mlx_array* res, const mlx_array queries, const mlx_array keys,
                                                     const mlx_array values, float scale, const char* mask_mode,
                                                     const mlx_array mask_arr, const mlx_array sinks,
                                                     const mlx_stream) {
  return guarded([&] {
    constexpr const char* op = "scaled_dot_product_attention";
    const ArrayPtr& q = array_of(queries);
    const ArrayPtr& k = array_of(keys);
    const ArrayPtr& v = array_of(values);
    const ArrayPtr mask = optional_array_of(mask_arr);
    const ArrayPtr sink = optional_array_of(sinks);
    if (q->ndim() != 4 || k->ndim() != 4 || v->ndim() != 4) {
      fail(std::string("[") + op + "] queries, keys and values must be 4 dimensional, got " +
           shape_to_string(q->shape) + ", " + shape_to_string(k->shape) + " and " + shape_to_string(v->shape) + ".");
    }
    nn::require_floating(q->dtype, op, "The queries");
    nn::require_floating(k->dtype, op, "The keys");
    nn::require_floating(v->dtype, op, "The values");
    kernels::AttentionArgs a;
    a.b = q->shape[0];
    a.hq = q->shape[1];
    a.lq = q->shape[2];
    a.d = q->shape[3];
    a.hkv = k->shape[1];
    a.lk = k->shape[2];
    a.dv = v->shape[3];
    if (k->shape[0] != a.b || v->shape[0] != a.b || k->shape[3] != a.d || v->shape[1] != a.hkv || v->shape[2] != a.lk) {
      fail(std::string("[") + op + "] Shapes of queries " + shape_to_string(q->shape) + ", keys " +
           shape_to_string(k->shape) + " and values " + shape_to_string(v->shape) + " do not match.");
    }
    // Zero key/value heads are caught before the remainder is taken. With 32 query heads, 8
    // key/value heads are accepted, 4 query heads to each, while 6 are refused because 32 % 6 is
    // 2.
    if (a.hkv == 0 || a.hq % a.hkv != 0) {
      fail(std::string("[") + op + "] The number of query heads " + std::to_string(a.hq) +
           " must be a multiple of the number of key/value heads " + std::to_string(a.hkv) + ".");
    }
    // A null mode counts as the empty one; building a string_view from a null pointer would be
    // undefined.
    const std::string_view mode = mask_mode ? mask_mode : "";
    ArrayPtr mask_data;
    if (mode == "causal") {
      if (mask) fail(std::string("[") + op + "] A mask array cannot be given with the \"causal\" mask mode.");
      a.mask_kind = kernels::MaskKind::Causal;
    } else if (mode.empty() || mode == "array") {
      // The empty mode accepts a mask but does not need one, and without one mask_kind keeps its
      // initial value. The "array" mode fails if the mask is absent.
      if (mask) {
        const Shape full{static_cast<int>(a.b), static_cast<int>(a.hq), static_cast<int>(a.lq), static_cast<int>(a.lk)};
        if (mask->dtype == MLX_BOOL) {
          mask_data = contiguous(mask);
          a.mask_kind = kernels::MaskKind::Keep;
        } else if (is_floating(mask->dtype)) {
          mask_data = nn::f32_view(mask);
          a.mask_kind = kernels::MaskKind::Additive;
        } else {
          fail(std::string("[") + op + "] The mask must be boolean or floating point, got " + dtype_name(mask->dtype) +
               ".");
        }
        // The strides are taken from mask_data, not from mask, since the conversion may have
        // changed the layout. A [1, 1, 10, 10] mask against [2, 8, 10, 10] gets strides 0, 0, 10,
        // 1, so one plane serves all batches and heads without being expanded.
        const Strides s = broadcast_strides(*mask_data, full, op);
        for (int i = 0; i < 4; ++i) a.mask_strides[i] = s[i];
        a.mask = mask_data->raw_data();
      } else if (mode == "array") {
        fail(std::string("[") + op + "] The \"array\" mask mode needs a mask array.");
      }
    } else {
      fail(std::string("[") + op + "] Invalid mask_mode '" + std::string(mode) + "'. Must be 'causal', 'array' or ''.");
    }
    ArrayPtr sink_data;
    if (sink) {
      if (sink->ndim() != 1 || sink->shape[0] != a.hq) {
        fail(std::string("[") + op + "] sinks must have shape (" + std::to_string(a.hq) + ",), got " +
             shape_to_string(sink->shape) + ".");
      }
      nn::require_floating(sink->dtype, op, "The sinks");
      sink_data = nn::f32_view(sink);
      a.sinks = sink_data->data<float>();
    }
    // Only queries, keys and values decide the result type; a float32 mask or sinks array does not
    // widen a float16 result.
    const mlx_dtype out_type = promote_types(promote_types(q->dtype, k->dtype), v->dtype);
    const ArrayPtr qf = nn::f32_view(q);
    const ArrayPtr kf = in_place_rows(k, a.k_strides);
    const ArrayPtr vf = in_place_rows(v, a.v_strides);
    // The output is laid out [b, lq, hq, dv] and returned as its [b, hq, lq, dv] view: the heads
    // of one query row side by side are what every caller goes on with (merged into one row for
    // the output projection), and then no copy of its own is needed.
    const int ib = static_cast<int>(a.b), ihq = static_cast<int>(a.hq), ilq = static_cast<int>(a.lq),
              idv = static_cast<int>(a.dv);
    nn::F32Result out({ib, ilq, ihq, idv}, out_type);
    // These are the steps between batches, heads and query positions, in that order. With lq 5, hq
    // 8 and dv 64 they are 2560, 64 and 512: neighbouring heads lie 64 apart, and the next query
    // position follows after all 8 heads.
    a.out_strides[0] = a.lq * a.hq * a.dv;
    a.out_strides[1] = a.dv;
    a.out_strides[2] = a.hq * a.dv;
    a.q = qf->data<float>();
    a.k = kf->data<float>();
    a.v = vf->data<float>();
    a.out = out.data();
    a.scale = scale;
    kernels::attention_f32(a);
    const ArrayPtr rows = out.finish();
    // The strides count elements, not bytes, so the same values fit the array after finish() has
    // converted it to another type.
    set_result(res, make_view(*rows, {ib, ihq, ilq, idv}, {a.out_strides[0], a.out_strides[1], a.out_strides[2], 1},
                              rows->offset));
  });
}

// Rotates several blocks of rows straight from source to destination addresses, without creating
// arrays. All parts share the sequence length, widths, base, scale and offset; head count,
// addresses, steps and the rotate flag belong to each part. The caller must provide memory that
// covers every row the steps reach.
extern "C" int mlx_parly_rope_rows(const mlx_parly_rope_part* parts, size_t count, int seq, int dim, int dims,
                                   bool traditional, float base, float scale, int offset) {
  return guarded([&] {
    constexpr const char* op = "[rope_rows] ";
    // An empty list succeeds before any other argument is looked at, so a null parts pointer or an
    // odd dims is accepted with it.
    if (count == 0) return;
    if (parts == nullptr) fail(op + std::string("no part list for ") + std::to_string(count) + " parts");
    if (seq < 0 || dim < 0) fail(op + std::string("negative sequence length or row width"));
    if (dims <= 0 || dims % 2 != 0 || dims > dim) {
      fail(op + std::string("dims must be positive, even and at most the row width ") + std::to_string(dim) + ", got " +
           std::to_string(dims) + ".");
    }
    std::vector<kernels::RopePart> rows;
    rows.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const mlx_parly_rope_part& p = parts[i];
      if (p.heads < 0) fail(op + std::string("part ") + std::to_string(i) + " has a negative head count");
      // Null addresses are refused only where there are rows to process; a part with no heads, or
      // a call with seq 0, may leave them null.
      if (p.heads > 0 && seq > 0 && (p.src == nullptr || p.dst == nullptr)) {
        fail(op + std::string("part ") + std::to_string(i) + " has a null address");
      }
      kernels::RopePart r;
      r.x = p.src;
      // The part's heads form a single batch, so the batch step is 0. A part without heads still
      // gets a head count of 1 here, while outer below stays 0 and gives it no rows.
      r.in = kernels::RowStrides{p.heads > 0 ? p.heads : 1, 0, p.src_head, p.src_seq};
      r.out = p.dst;
      r.at = kernels::RowStrides{p.heads > 0 ? p.heads : 1, 0, p.dst_head, p.dst_seq};
      r.outer = p.heads;
      r.rotate = p.rotate;
      rows.push_back(r);
    }
    const std::vector<float> inv_freq = inverse_frequencies(base, dims);
    // The kernel starts only after every part has passed its checks, so a bad part 3 leaves the
    // destinations of parts 0 to 2 unwritten.
    kernels::rope_parts_f32(rows, seq, dim, dims, traditional, inv_freq.data(), scale, offset);
  });
}
