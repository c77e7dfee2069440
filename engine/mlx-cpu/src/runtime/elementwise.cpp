// Element-wise operations: binary ones with broadcasting and type promotion, unary ones, and
// type conversion. Operands are brought to the result's element type first, then one typed
// loop per innermost run does the work (flat loops for contiguous data, no per-element
// dispatch); 16-bit floats compute in float and round once when stored. The SwiGLU product of a
// feed-forward layer has a one-pass form.
#include <cmath>
#include <type_traits>

#include "mlx/c/ops.h"
#include "mlx/c/parly/silu_multiply.h"
#include "runtime/array_impl.h"
#include "kernels/silu.h"
#include "kernels/thread_pool.h"
#include "runtime/parallel_runs.h"

namespace parly::mlxrt {
namespace {

enum class BinaryOp { Add, Subtract, Multiply, Divide, Maximum, Minimum };
enum class UnaryOp { Square, Log10, Exp, Erf, Sigmoid };

template <class C>
constexpr bool kIsComplex = std::is_same_v<C, Complex64>;

// Integer arithmetic wraps around (as the hardware does) instead of overflowing.
template <class C>
C wrap_add(C a, C b) {
  using U = std::make_unsigned_t<C>;
  return static_cast<C>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}
template <class C>
C wrap_sub(C a, C b) {
  using U = std::make_unsigned_t<C>;
  return static_cast<C>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}
template <class C>
C wrap_mul(C a, C b) {
  // Promote narrow types to unsigned int so the product cannot overflow a signed int.
  using U = std::conditional_t<(sizeof(C) < sizeof(unsigned)), unsigned, std::make_unsigned_t<C>>;
  return static_cast<C>(static_cast<U>(a) * static_cast<U>(b));
}

template <BinaryOp Op, class C>
inline C apply(C a, C b) {
  if constexpr (std::is_same_v<C, bool>) {
    if constexpr (Op == BinaryOp::Add || Op == BinaryOp::Maximum) return a || b;
    if constexpr (Op == BinaryOp::Subtract) return a != b;
    if constexpr (Op == BinaryOp::Multiply || Op == BinaryOp::Minimum) return a && b;
    if constexpr (Op == BinaryOp::Divide) return a;  // unreachable: division gives a float type
  } else if constexpr (std::is_integral_v<C>) {
    if constexpr (Op == BinaryOp::Add) return wrap_add(a, b);
    if constexpr (Op == BinaryOp::Subtract) return wrap_sub(a, b);
    if constexpr (Op == BinaryOp::Multiply) return wrap_mul(a, b);
    if constexpr (Op == BinaryOp::Divide) return a;  // unreachable, as above
    if constexpr (Op == BinaryOp::Maximum) return a > b ? a : b;
    if constexpr (Op == BinaryOp::Minimum) return a < b ? a : b;
  } else {
    if constexpr (Op == BinaryOp::Add) return a + b;
    if constexpr (Op == BinaryOp::Subtract) return a - b;
    if constexpr (Op == BinaryOp::Multiply) return a * b;
    if constexpr (Op == BinaryOp::Divide) return a / b;
    if constexpr (!kIsComplex<C>) {
      // NaN in either operand propagates.
      if constexpr (Op == BinaryOp::Maximum || Op == BinaryOp::Minimum) {
        if (std::isnan(a)) return a;
        if (std::isnan(b)) return b;
        if constexpr (Op == BinaryOp::Maximum)
          return a > b ? a : b;
        else
          return a < b ? a : b;
      }
    }
    return a;
  }
}

template <UnaryOp Op, class C>
inline C apply_unary(C x) {
  if constexpr (Op == UnaryOp::Square) {
    if constexpr (std::is_same_v<C, bool>)
      return x;
    else if constexpr (std::is_integral_v<C>)
      return wrap_mul(x, x);
    else
      return x * x;
  } else if constexpr (kIsComplex<C>) {
    if constexpr (Op == UnaryOp::Log10) return std::log10(x);
    if constexpr (Op == UnaryOp::Exp) return std::exp(x);
    return x;  // erf and sigmoid of complex values are refused before any loop runs
  } else {
    if constexpr (Op == UnaryOp::Log10) return std::log10(x);
    if constexpr (Op == UnaryOp::Exp) return std::exp(x);
    if constexpr (Op == UnaryOp::Erf) return std::erf(x);
    if constexpr (Op == UnaryOp::Sigmoid) return kernels::sigmoid_of(x);
  }
}

template <BinaryOp Op, class S>
void binary_loop(const ArrayImpl& a, const Strides& sa, const ArrayImpl& b, const Strides& sb, ArrayImpl& out) {
  using C = compute_t<S>;
  const S* pa = a.data<S>();
  const S* pb = b.data<S>();
  S* po = out.mutable_data<S>();
  const auto layout = collapse_layout<3>(
      out.shape, {std::span<const int64_t>(out.strides), std::span<const int64_t>(sa), std::span<const int64_t>(sb)});
  parallel_runs<3>(layout, out.size(),
                   [&](const std::array<int64_t, 3>& offs, int64_t n, const std::array<int64_t, 3>& inner) {
                     S* o = po + offs[0];
                     const S* x = pa + offs[1];
                     const S* y = pb + offs[2];
                     const int64_t ix = inner[1];
                     const int64_t iy = inner[2];
                     if (ix == 1 && iy == 1) {
                       for (int64_t i = 0; i < n; ++i) o[i] = S(apply<Op, C>(C(x[i]), C(y[i])));
                     } else if (ix == 1 && iy == 0) {
                       const C v = C(y[0]);
                       for (int64_t i = 0; i < n; ++i) o[i] = S(apply<Op, C>(C(x[i]), v));
                     } else if (ix == 0 && iy == 1) {
                       const C v = C(x[0]);
                       for (int64_t i = 0; i < n; ++i) o[i] = S(apply<Op, C>(v, C(y[i])));
                     } else {
                       for (int64_t i = 0; i < n; ++i) o[i] = S(apply<Op, C>(C(x[i * ix]), C(y[i * iy])));
                     }
                   });
}

const char* binary_name(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add:
      return "add";
    case BinaryOp::Subtract:
      return "subtract";
    case BinaryOp::Multiply:
      return "multiply";
    case BinaryOp::Divide:
      return "divide";
    case BinaryOp::Maximum:
      return "maximum";
    case BinaryOp::Minimum:
      return "minimum";
  }
  return "binary";
}

template <BinaryOp Op>
ArrayPtr binary_array(ArrayPtr a, ArrayPtr b) {
  const char* name = binary_name(Op);
  check_dtype(a->dtype, name);
  check_dtype(b->dtype, name);
  mlx_dtype dtype = promote_types(a->dtype, b->dtype);
  if constexpr (Op == BinaryOp::Divide) dtype = at_least_float(dtype);
  if constexpr (Op == BinaryOp::Maximum || Op == BinaryOp::Minimum) {
    if (dtype == MLX_COMPLEX64) fail(std::string("[") + name + "] complex values have no order");
  }
  Shape shape = broadcast_shapes(a->shape, b->shape, name);
  // Operands of another type are converted once; a broadcast operand is usually small.
  if (a->dtype != dtype) a = astype(a, dtype);
  if (b->dtype != dtype) b = astype(b, dtype);
  const Strides sa = broadcast_strides(*a, shape, name);
  const Strides sb = broadcast_strides(*b, shape, name);
  ArrayPtr out = make_array(std::move(shape), dtype);
  visit_dtype(dtype, [&]<class S>() { binary_loop<Op, S>(*a, sa, *b, sb, *out); });
  return out;
}

template <BinaryOp Op>
int binary(mlx_array* res, mlx_array a, mlx_array b) {
  return guarded([&] { set_result(res, binary_array<Op>(array_of(a), array_of(b))); });
}

const char* unary_name(UnaryOp op) {
  switch (op) {
    case UnaryOp::Square:
      return "square";
    case UnaryOp::Log10:
      return "log10";
    case UnaryOp::Exp:
      return "exp";
    case UnaryOp::Erf:
      return "erf";
    case UnaryOp::Sigmoid:
      return "sigmoid";
  }
  return "unary";
}

// Elements per task of a loop that calls the C library's exp, erf or log10 on every element:
// these take nanoseconds each, so a few thousand are already worth a thread (a feed-forward
// width of gates is then spread over the pool instead of running on one or two threads).
constexpr size_t kTranscendentalGrain = 1024;

template <UnaryOp Op>
constexpr size_t unary_grain() {
  return Op == UnaryOp::Square ? kParallelGrain : kTranscendentalGrain;
}

template <UnaryOp Op>
ArrayPtr unary_array(ArrayPtr a) {
  const char* name = unary_name(Op);
  check_dtype(a->dtype, name);
  mlx_dtype dtype = Op == UnaryOp::Square ? a->dtype : at_least_float(a->dtype);
  if ((Op == UnaryOp::Erf || Op == UnaryOp::Sigmoid) && dtype == MLX_COMPLEX64) {
    fail(std::string("[") + name + "] complex input is not supported");
  }
  // Row-contiguous input in the result's type: the loop below is then flat.
  a = contiguous_as(a, dtype);
  ArrayPtr out = make_array(a->shape, dtype);
  const size_t n = a->size();
  visit_dtype(dtype, [&]<class S>() {
    using C = compute_t<S>;
    const S* x = a->data<S>();
    S* o = out->mutable_data<S>();
    kernels::parallel_for_range(n, unary_grain<Op>(), [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) o[i] = S(apply_unary<Op, C>(C(x[i])));
    });
  });
  return out;
}

template <UnaryOp Op>
int unary(mlx_array* res, mlx_array a) {
  return guarded([&] { set_result(res, unary_array<Op>(array_of(a))); });
}

// gate * sigmoid(gate) * up, as the three operations give it. Two operands of one floating type
// and one shape take a single pass that rounds after each step as the separate operations do
// (no intermediate arrays); anything else is the three operations.
ArrayPtr silu_multiply_array(const ArrayPtr& gate, const ArrayPtr& up) {
  const bool fused = gate->dtype == up->dtype && is_floating(gate->dtype) && gate->shape == up->shape;
  if (!fused) {
    ArrayPtr activated = binary_array<BinaryOp::Multiply>(gate, unary_array<UnaryOp::Sigmoid>(gate));
    return binary_array<BinaryOp::Multiply>(std::move(activated), up);
  }
  const ArrayPtr g = contiguous_as(gate, gate->dtype);
  const ArrayPtr u = contiguous_as(up, up->dtype);
  ArrayPtr out = make_array(g->shape, g->dtype);
  const size_t n = g->size();
  visit_dtype(g->dtype, [&]<class S>() {
    if constexpr (std::is_floating_point_v<compute_t<S>>) {
      using C = compute_t<S>;
      const S* x = g->data<S>();
      const S* y = u->data<S>();
      S* o = out->mutable_data<S>();
      kernels::parallel_for_range(n, kTranscendentalGrain, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) o[i] = kernels::silu_multiply_of<S, C>(x[i], y[i]);
      });
    }
  });
  return out;
}

}  // namespace
}  // namespace parly::mlxrt

using namespace parly::mlxrt;

extern "C" {

int mlx_add(mlx_array* res, const mlx_array a, const mlx_array b, const mlx_stream) {
  return binary<BinaryOp::Add>(res, a, b);
}
int mlx_subtract(mlx_array* res, const mlx_array a, const mlx_array b, const mlx_stream) {
  return binary<BinaryOp::Subtract>(res, a, b);
}
int mlx_multiply(mlx_array* res, const mlx_array a, const mlx_array b, const mlx_stream) {
  return binary<BinaryOp::Multiply>(res, a, b);
}
int mlx_divide(mlx_array* res, const mlx_array a, const mlx_array b, const mlx_stream) {
  return binary<BinaryOp::Divide>(res, a, b);
}
int mlx_maximum(mlx_array* res, const mlx_array a, const mlx_array b, const mlx_stream) {
  return binary<BinaryOp::Maximum>(res, a, b);
}
int mlx_minimum(mlx_array* res, const mlx_array a, const mlx_array b, const mlx_stream) {
  return binary<BinaryOp::Minimum>(res, a, b);
}

int mlx_square(mlx_array* res, const mlx_array a, const mlx_stream) {
  return unary<UnaryOp::Square>(res, a);
}
int mlx_log10(mlx_array* res, const mlx_array a, const mlx_stream) {
  return unary<UnaryOp::Log10>(res, a);
}
int mlx_exp(mlx_array* res, const mlx_array a, const mlx_stream) {
  return unary<UnaryOp::Exp>(res, a);
}
int mlx_erf(mlx_array* res, const mlx_array a, const mlx_stream) {
  return unary<UnaryOp::Erf>(res, a);
}
int mlx_sigmoid(mlx_array* res, const mlx_array a, const mlx_stream) {
  return unary<UnaryOp::Sigmoid>(res, a);
}

int mlx_parly_silu_multiply(mlx_array* res, const mlx_array gate, const mlx_array up, const mlx_stream) {
  return guarded([&] { set_result(res, silu_multiply_array(array_of(gate), array_of(up))); });
}

int mlx_astype(mlx_array* res, const mlx_array a, mlx_dtype dtype, const mlx_stream) {
  return guarded([&] {
    check_dtype(dtype, "astype");
    ArrayPtr in = array_of(a);
    // Same type: the same array, as a conversion to its own type changes nothing.
    set_result(res, in->dtype == dtype ? in : astype(in, dtype));
  });
}

}  // extern "C"
