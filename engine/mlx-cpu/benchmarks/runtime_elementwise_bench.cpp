// Throughput of the runtime's element-wise paths on arrays the size of encoder activations:
// contiguous, broadcast row, strided (transposed) operand, half precision, a type change, and the
// exponential-based ones (erf, the gated activation) at a decoder step's, a streaming chunk's and a
// whole recording's feed-forward width (8, 32 and 1500 rows of 1280).
#include <benchmark/benchmark.h>

#include <vector>

#include "mlx/c/mlx.h"
#include "mlx/c/parly/silu_multiply.h"

namespace {

// Holds the inputs shared by the benchmarks below. Each handle is freed exactly once in the
// destructor, so a Fixture must be passed by reference: a copy would free the same handles again.
struct Fixture {
  explicit Fixture(int rows, int cols) : stream(mlx_default_cpu_stream_new()) {
    // The cast comes before the multiplication so that the product is formed in size_t, not int.
    std::vector<float> va(static_cast<size_t>(rows) * cols, 1.25f), vb(static_cast<size_t>(cols), 0.5f);
    const int sa[] = {rows, cols};
    const int sb[] = {cols};
    a = mlx_array_new_data(va.data(), sa, 2, MLX_FLOAT32);
    row = mlx_array_new_data(vb.data(), sb, 1, MLX_FLOAT32);
    // The shape is swapped so that the transpose comes out as {rows, cols}, matching a. Neighbours
    // along a row of at then lie rows elements apart in the source: 1280 floats, or 5120 bytes, at
    // 1280 rows.
    const int sq[] = {cols, rows};
    mlx_array sq_arr = mlx_array_new_data(va.data(), sq, 2, MLX_FLOAT32);
    mlx_transpose(&at, sq_arr, stream);
    mlx_array_free(sq_arr);
    mlx_astype(&a16, a, MLX_FLOAT16, stream);
  }
  ~Fixture() {
    for (mlx_array x : {a, row, at, a16}) mlx_array_free(x);
    mlx_stream_free(stream);
  }
  mlx_stream stream;
  mlx_array a = mlx_array_new(), row = mlx_array_new(), at = mlx_array_new(), a16 = mlx_array_new();
};

template <class Body>
void run(benchmark::State& state, Body body) {
  // Built before the loop, so creating the inputs is not timed. The width 1280 must match the
  // factor in the item count below.
  Fixture f(static_cast<int>(state.range(0)), 1280);
  mlx_array out = mlx_array_new();
  for (auto _ : state) {
    // The same handle is passed every time; the operation replaces the previous result in it, so
    // one free after the loop is enough.
    body(f, &out);
    benchmark::DoNotOptimize(out.ctx);
  }
  mlx_array_free(out);
  // Items are elements of the result: 8 rows count as 10240 per iteration.
  state.SetItemsProcessed(state.iterations() * state.range(0) * 1280);
}

void BM_AddContiguous(benchmark::State& state) {
  run(state, [](Fixture& f, mlx_array* out) { mlx_add(out, f.a, f.a, f.stream); });
}
void BM_AddBroadcastRow(benchmark::State& state) {
  // row has shape {1280}, so it lines up with the last dimension and is added to every row of a.
  run(state, [](Fixture& f, mlx_array* out) { mlx_add(out, f.a, f.row, f.stream); });
}
void BM_MultiplyTransposed(benchmark::State& state) {
  run(state, [](Fixture& f, mlx_array* out) { mlx_multiply(out, f.a, f.at, f.stream); });
}
void BM_AddHalf(benchmark::State& state) {
  run(state, [](Fixture& f, mlx_array* out) { mlx_add(out, f.a16, f.a16, f.stream); });
}
void BM_AstypeToHalf(benchmark::State& state) {
  run(state, [](Fixture& f, mlx_array* out) { mlx_astype(out, f.a, MLX_FLOAT16, f.stream); });
}
void BM_Erf(benchmark::State& state) {
  run(state, [](Fixture& f, mlx_array* out) { mlx_erf(out, f.a, f.stream); });
}

void BM_SiluMultiply(benchmark::State& state) {
  run(state, [](Fixture& f, mlx_array* out) { mlx_parly_silu_multiply(out, f.a, f.a, f.stream); });
}

}  // namespace

BENCHMARK(BM_AddContiguous)->Arg(8)->Arg(1500);
BENCHMARK(BM_AddBroadcastRow)->Arg(8)->Arg(1500);
BENCHMARK(BM_MultiplyTransposed)->Arg(1280);
BENCHMARK(BM_AddHalf)->Arg(1500);
BENCHMARK(BM_AstypeToHalf)->Arg(1500);
BENCHMARK(BM_Erf)->Arg(32)->Arg(1500);
BENCHMARK(BM_SiluMultiply)->Arg(8)->Arg(32)->Arg(1500);

BENCHMARK_MAIN();
