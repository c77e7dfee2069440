// Speed of one decoder token on the native session at the decoder's real widths (3072 hidden,
// 32 query and 8 key/value heads of 128, feed-forward 9216; two layers and a smaller vocabulary
// keep the set-up short): the fused token with and without the fused variants, and the same
// token as separate waited stages.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mlx/c/mlx.h"
#include "mlx/c/parly/decoder_argmax.h"
#include "mlx/c/parly/decoder_fused.h"
#include "mlx/c/parly/decoder_session.h"
#include "mlx/c/parly/decoder_stages.h"

namespace {

// Every matrix input width here must be a multiple of kGroup, since matrix() divides by it without
// rounding up: 3072 / 64 = 48, 4096 / 64 = 64 and 9216 / 64 = 144 groups per row.
constexpr int32_t kH = 3072, kHeads = 32, kKv = 8, kHd = 128, kF = 9216, kGroup = 64, kLayers = 2, kMax = 512,
                  kVocab = 8192;
// Query rows come to 32 * 128 = 4096, key and value rows to 8 * 128 = 1024 each.
constexpr int32_t kQ = kHeads * kHd, kK = kKv * kHd;

// float16 bits of small values that keep every sum finite.
constexpr uint16_t kScaleBits = 0x1C00;  // about 0.0039
// With the scale above, a 4-bit code c stands for c * 0.0039 - 0.0073, so weights run from about
// -0.007 (code 0) to 0.051 (code 15).
constexpr uint16_t kBiasBits = 0x9F80;   // about -0.0073
constexpr uint16_t kOneBits = 0x3C00;

// Fills an array of the given shape with one repeated float16 bit pattern. The staging vector dies
// on return, which is fine because mlx_array_new_data copies its input.
mlx_array half_array(std::vector<int> shape, uint16_t bits) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::vector<uint16_t> v(n, bits);
  return mlx_array_new_data(v.data(), shape.data(), static_cast<int>(shape.size()), MLX_FLOAT16);
}

struct Q4 {
  mlx_array w, scales, biases;
};
// Builds a group-64 matrix of pseudo-random 4-bit codes, eight to a 32-bit word, with one scale
// and one bias per group. For 4096 rows of 3072 inputs that is 1,572,864 words and 4096 x 48
// scales. The same seed gives the same codes.
Q4 matrix(int32_t rows, int32_t in, uint32_t seed) {
  std::vector<uint32_t> words(static_cast<size_t>(rows) * static_cast<size_t>(in) / 8);
  uint32_t s = seed * 2654435761u + 1;
  for (auto& w : words) {
    s = s * 1664525u + 1013904223u;
    w = s;
  }
  const int n = static_cast<int>(words.size());
  return {mlx_array_new_data(words.data(), &n, 1, MLX_UINT32), half_array({rows, in / kGroup}, kScaleBits),
          half_array({rows, in / kGroup}, kBiasBits)};
}

struct Decoder {
  mlx_stream stream = mlx_default_cpu_stream_new();
  mlx_parly_decoder_session* session = nullptr;
  std::vector<mlx_parly_decoder_fused_layer> layers;
  mlx_array final_norm = half_array({kH}, kOneBits);
  Q4 head = matrix(kVocab, kH, 99);
  // The same input vector goes into every token; no result is fed back, so iterations differ only
  // in position.
  mlx_array hidden = half_array({kH}, kOneBits);

  Decoder() {
    const mlx_parly_decoder_session_config c{kLayers, kHeads, kKv, kHd, kH, kF, kMax, 9};
    mlx_parly_decoder_session_create(&session, &c, stream);
    for (int32_t i = 0; i < kLayers; ++i) {
      // Seeds are 1 to 7 for layer 0 and 11 to 17 for layer 1, with 99 for the head, so no two
      // matrices share one.
      const uint32_t s = 10 * static_cast<uint32_t>(i);
      const Q4 q = matrix(kQ, kH, s + 1), k = matrix(kK, kH, s + 2), v = matrix(kK, kH, s + 3),
               o = matrix(kH, kQ, s + 4), g = matrix(kF, kH, s + 5), u = matrix(kF, kH, s + 6),
               d = matrix(kH, kF, s + 7);
      // The initializer is positional, so its order must follow the struct's fields. The sums kH,
      // kH + kQ and kH + kQ + kK give 3072, 7168 and 8192, spaced by the query and key widths; a
      // change to those widths has to keep them in step.
      layers.push_back({half_array({kH}, kOneBits),
                        half_array({kH}, kOneBits),
                        half_array({kH}, kOneBits),
                        q.w,
                        q.scales,
                        q.biases,
                        k.w,
                        k.scales,
                        k.biases,
                        v.w,
                        v.scales,
                        v.biases,
                        o.w,
                        o.scales,
                        o.biases,
                        g.w,
                        g.scales,
                        g.biases,
                        u.w,
                        u.scales,
                        u.biases,
                        d.w,
                        d.scales,
                        d.biases,
                        kQ,
                        kK,
                        kK,
                        kGroup,
                        kGroup,
                        kGroup,
                        kGroup,
                        kGroup,
                        kH,
                        kH + kQ,
                        kH + kQ + kK,
                        0,
                        kH,
                        kH + kF,
                        kH,
                        0});
    }
  }
  ~Decoder() { mlx_parly_decoder_session_free(session); }

  // Returns the session's status, which the benchmark takes as success when zero. The two results
  // written to t and v are dropped, as only the time matters.
  int32_t token(int32_t position) {
    int32_t t = 0;
    float v = 0;
    return mlx_parly_decoder_session_fused_token(&t, &v, session, hidden, 0, 1, layers.data(), kLayers, position + 1,
                                                 position, kHeads, kKv, kHd, position, 1e6f, 1.0f, 0.088f, final_norm,
                                                 head.w, head.scales, head.biases, kH, kVocab, kGroup, 1e-5f, stream);
  }
};

// Built on first use and never deleted, so all argument sets share one set of weights and one
// session, and no destructor runs at exit.
Decoder& decoder() {
  static Decoder* d = new Decoder();
  return *d;
}

// range(0): the fused variant switches on (1) or at their defaults (0); range(1): layers per
// command buffer; range(2): the stage-split profile path.
void BM_FusedToken(benchmark::State& state) {
  const char* variants[] = {
      "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_QKV", "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_RESIDUAL",
      "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_GATE_UP", "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_FFN_RMS_ADA",
      "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_ROPE_KV"};
  // Both settings write every switch explicitly, replacing what the environment held. This comes
  // before decoder(), so the first construction sees the switches too.
  for (const char* v : variants) setenv(v, state.range(0) != 0 ? "1" : "0", 1);
  // A batch of 26 exceeds the two layers built here, so both fit one command buffer; 1 splits
  // them.
  setenv("PARLY_VOXPARLY_NATIVE_DECODER_LAYER_BATCH_SIZE", std::to_string(state.range(1)).c_str(), 1);
  if (state.range(2) != 0) {
    setenv("PARLY_VOXPARLY_PROFILE_DECODER_OPS", "1", 1);
    setenv("PARLY_VOXPARLY_PROFILE_DECODER_STAGE_SPLIT", "1", 1);
  }
  // Fetched ahead of the loop to keep the costly weight set-up out of the timing.
  Decoder& d = decoder();
  int32_t position = 0;
  for (auto _ : state) {
    // Leaves by break, not return, so that the variables below are still cleared after a failure.
    if (d.token(position) != 0) {
      state.SkipWithError("fused token failed");
      break;
    }
    // Wraps from 511 to 0, keeping the position below the kMax the session was created with.
    position = (position + 1) % kMax;
  }
  // Clears the switches so that one argument set's choices don't leak into the next.
  for (const char* v : variants) unsetenv(v);
  unsetenv("PARLY_VOXPARLY_NATIVE_DECODER_LAYER_BATCH_SIZE");
  unsetenv("PARLY_VOXPARLY_PROFILE_DECODER_OPS");
  unsetenv("PARLY_VOXPARLY_PROFILE_DECODER_STAGE_SPLIT");
}
// Each later row changes one argument of the first: variants on, one layer per command buffer,
// then the stage split. Wall time also counts work done off the calling thread.
BENCHMARK(BM_FusedToken)
    ->Args({0, 26, 0})
    ->Args({1, 26, 0})
    ->Args({0, 1, 0})
    ->Args({0, 26, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
