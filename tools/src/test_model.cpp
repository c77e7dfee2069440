// The test-model generator: tensor plan, tokenizer, configuration and the streamed weights file.
// Every weight value is a pure function of (seed, tensor name, element index), so rows can be made
// in any order on any thread and the same options always give the same bytes.
//
// Echo weights: the token embedding (tied with the output head) holds +-1 sign vectors whose
// pairwise dot products stay below half the width, so a row scores highest against itself even
// after quantisation (+-1 is exact in both forms). The blocks that write into the decoder's
// residual stream (attention output, feed-forward down projection, time conditioning) and the
// audio adapter's last projection are scaled down by 100, so the residual stays dominated by the
// input token's embedding and the final norm plus the tied head give that token back.
#include "test_model.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <CLI/CLI.hpp>

#include "common/release_widths.h"
#include "common/server_defaults.h"
#include "number_formats.h"
#include "safetensors_writer.h"

namespace parly_tools {

using parly::common::Error;
using parly::common::ErrorKind;

namespace {

// This rank is fixed rather than an option, so check_options refuses a pad or end token that asks
// for rank 1.
constexpr std::uint32_t kBosRank = 1;
// Multiplies the standard deviation given to uniform_fan_in, not values already drawn. Random mode
// uses 1 in its place.
constexpr float kEchoResidualScale = 0.01f;

// A stateless mix in wrapping 64-bit arithmetic. Each step can be undone (an addition, shifts
// folded in by xor, products with odd constants), so two different inputs never give the same
// output.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The name is part of the seed, so renaming a tensor changes its values even when the seed option
// stays the same. For a quantised tensor it is the prefix that counts, without ".weight" or
// ".scales". The seed is mixed on its own first, so neighbouring seeds don't give related results.
std::uint64_t tensor_seed(std::uint64_t seed, std::string_view name) {
  std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (unsigned char c : name) {
    h = (h ^ c) * 0x100000001B3ull;
  }
  return splitmix64(h ^ splitmix64(seed));
}

// Uniform in [-1, 1).
float unit_uniform(std::uint64_t tseed, std::uint64_t index) {
  // The multiplier is odd, so different indexes stay different modulo 2^64 before they are mixed.
  const std::uint64_t bits = splitmix64(tseed + index * 0xD1B54A32D192ED03ull);
  // Dropping 11 bits leaves 53, which a double holds exactly. Scaling by 2^-52 maps them to 0 up
  // to 2, and the subtraction centres them: 0 gives -1 and 2^52 gives 0.
  return static_cast<float>(static_cast<double>(bits >> 11) * 0x1.0p-52 - 1.0);
}

enum class InitKind { Constant, Uniform, Signs };

struct Init {
  InitKind kind = InitKind::Uniform;
  float value = 0.0f;  // the constant, the standard deviation, or the sign amplitude
};

// The value is a standard deviation, chosen so that a sum over fan_in inputs keeps roughly the
// scale of one input, times the factor. A fan-in of 64 gives 1/8, which fill_row turns into a
// uniform range of about 0.217 on each side of zero.
Init uniform_fan_in(std::int64_t fan_in, float factor = 1.0f) {
  return {InitKind::Uniform, factor / std::sqrt(static_cast<float>(fan_in))};
}

// One matrix or vector of the model before it is encoded. Plain tensors keep their full shape;
// rows x cols is the shape folded to two dimensions (cols = last dimension).
struct LogicalTensor {
  std::string name;  // full name of a plain tensor, prefix of a quantised one
  // Read by both stored_parts and write_rows. The two must branch on it alike, because one
  // declares the stored tensors and the other fills them by name.
  bool quantized = false;
  std::vector<std::int64_t> shape;
  Init init;
  // Values precomputed for the whole tensor (echo embeddings of small models).
  std::shared_ptr<const std::vector<float>> table;

  // The shape must not be empty, since back() has no last element to return then.
  std::int64_t cols() const { return shape.back(); }
  // Multiplies every dimension but the last. A vector of shape {64} skips the loop and counts as
  // one row of 64, and a shape of {64, 3, 128} folds to 192 rows of 128.
  std::int64_t rows() const {
    std::int64_t r = 1;
    for (std::size_t i = 0; i + 1 < shape.size(); ++i) {
      r *= shape[i];
    }
    return r;
  }
};

// layer_name("decoder.layers.", 3, ".attention.wq") gives "decoder.layers.3.attention.wq". The
// dots belong to the stem and the leaf, none is added here.
std::string layer_name(std::string_view stem, std::int64_t i, std::string_view leaf) {
  return std::string(stem) + std::to_string(i) + std::string(leaf);
}

// Depends on nothing but its arguments, which matters because planning and writing each call it
// and must see the same names and shapes. The list is in model order, not file order, and every
// table is still null: write_test_model fills those in later.
std::vector<LogicalTensor> logical_tensors(const TestModelOptions& options, const TestModelDims& d) {
  const bool echo = options.weights == WeightsMode::Echo;
  const float residual = echo ? kEchoResidualScale : 1.0f;
  const Init ones{InitKind::Constant, 1.0f};
  const Init small_bias{InitKind::Uniform, 0.02f};
  std::vector<LogicalTensor> out;
  auto plain = [&](std::string name, std::vector<std::int64_t> shape, Init init) {
    // The braces fill LogicalTensor by position, so a field added to or moved in that struct has
    // to be followed here and in the next lambda.
    out.push_back({std::move(name), false, std::move(shape), init, nullptr});
  };
  auto linear = [&](std::string name, std::int64_t out_dim, std::int64_t in_dim, Init init) {
    // The output dimension comes first, so one row holds all the inputs of one output.
    // Quantisation groups therefore run along in_dim, and it is in_dim that the group size must
    // divide.
    out.push_back({std::move(name), true, {out_dim, in_dim}, init, nullptr});
  };

  // Audio encoder: conv stem, 32 transformer layers, final norm and the adapter.
  const std::int64_t conv_fan0 = d.mel_bins * d.conv_kernel;
  const std::int64_t conv_fan1 = d.enc_dim * d.conv_kernel;
  // Convolution weights are laid out as [out, k, in], with the input channels last. The fan-in is
  // kernel times inputs because each output value sums over both.
  plain("encoder.conv_layers_0_conv.conv.weight", {d.enc_dim, d.conv_kernel, d.mel_bins}, uniform_fan_in(conv_fan0));
  plain("encoder.conv_layers_0_conv.conv.bias", {d.enc_dim}, small_bias);
  plain("encoder.conv_layers_1_conv.conv.weight", {d.enc_dim, d.conv_kernel, d.enc_dim}, uniform_fan_in(conv_fan1));
  plain("encoder.conv_layers_1_conv.conv.bias", {d.enc_dim}, small_bias);
  const std::int64_t enc_q = d.enc_heads * d.enc_head_dim;
  // Heads times head width sets the number of rows of wk and wv. Rows carry no divisibility rule;
  // just the width of a quantised tensor is checked in stored_parts.
  const std::int64_t enc_kv = d.enc_kv_heads * d.enc_head_dim;
  for (std::int64_t i = 0; i < d.enc_layers; ++i) {
    const std::string stem = "encoder.transformer_layers.";
    plain(layer_name(stem, i, ".attention_norm.weight"), {d.enc_dim}, ones);
    linear(layer_name(stem, i, ".attention.wq"), enc_q, d.enc_dim, uniform_fan_in(d.enc_dim));
    // This ".bias" is the layer's own additive vector and is stored plain. It is a different
    // tensor from the ".biases" that Q4 writes beside the quantised weight of the same prefix.
    plain(layer_name(stem, i, ".attention.wq.bias"), {enc_q}, small_bias);
    linear(layer_name(stem, i, ".attention.wk"), enc_kv, d.enc_dim, uniform_fan_in(d.enc_dim));
    linear(layer_name(stem, i, ".attention.wv"), enc_kv, d.enc_dim, uniform_fan_in(d.enc_dim));
    plain(layer_name(stem, i, ".attention.wv.bias"), {enc_kv}, small_bias);
    linear(layer_name(stem, i, ".attention.wo"), d.enc_dim, enc_q, uniform_fan_in(enc_q));
    plain(layer_name(stem, i, ".attention.wo.bias"), {d.enc_dim}, small_bias);
    plain(layer_name(stem, i, ".ffn_norm.weight"), {d.enc_dim}, ones);
    linear(layer_name(stem, i, ".feed_forward_w1"), d.enc_ffn, d.enc_dim, uniform_fan_in(d.enc_dim));
    linear(layer_name(stem, i, ".feed_forward_w3"), d.enc_ffn, d.enc_dim, uniform_fan_in(d.enc_dim));
    linear(layer_name(stem, i, ".feed_forward_w2"), d.enc_dim, d.enc_ffn, uniform_fan_in(d.enc_ffn));
    plain(layer_name(stem, i, ".feed_forward_w2.bias"), {d.enc_dim}, small_bias);
  }
  plain("encoder.transformer_norm.weight", {d.enc_dim}, ones);
  const std::int64_t stacked = d.enc_dim * d.downsample;
  // The input is as wide as `downsample` encoder frames side by side, so this product, not enc_dim
  // alone, is the width that the group size has to divide.
  linear("encoder.audio_language_projection_0", d.dim, stacked, uniform_fan_in(stacked));
  // The adapter's last projection takes the echo scale; the one before it keeps its full size,
  // since its output reaches the decoder only through this one.
  linear("encoder.audio_language_projection_2", d.dim, d.dim, uniform_fan_in(d.dim, residual));

  // Text decoder.
  const std::int64_t q_dim = d.n_heads * d.head_dim;
  const std::int64_t kv_dim = d.n_kv_heads * d.head_dim;
  for (std::int64_t i = 0; i < d.n_layers; ++i) {
    const std::string stem = "decoder.layers.";
    plain(layer_name(stem, i, ".attention_norm.weight"), {d.dim}, ones);
    linear(layer_name(stem, i, ".attention.wq"), q_dim, d.dim, uniform_fan_in(d.dim));
    linear(layer_name(stem, i, ".attention.wk"), kv_dim, d.dim, uniform_fan_in(d.dim));
    linear(layer_name(stem, i, ".attention.wv"), kv_dim, d.dim, uniform_fan_in(d.dim));
    // In this layer wo and feed_forward_w2 carry the residual factor because their outputs are
    // added to the stream. wq, wk, wv, w1 and w3 feed those two and stay at normal scale.
    linear(layer_name(stem, i, ".attention.wo"), d.dim, q_dim, uniform_fan_in(q_dim, residual));
    plain(layer_name(stem, i, ".ffn_norm.weight"), {d.dim}, ones);
    linear(layer_name(stem, i, ".feed_forward_w1"), d.ffn, d.dim, uniform_fan_in(d.dim));
    linear(layer_name(stem, i, ".feed_forward_w3"), d.ffn, d.dim, uniform_fan_in(d.dim));
    linear(layer_name(stem, i, ".feed_forward_w2"), d.dim, d.ffn, uniform_fan_in(d.ffn, residual));
    // Both conditioning matrices are plain. In the tiny preset ada_up is only 8 wide, which a Q4
    // group of 64 could not divide.
    plain(layer_name(stem, i, ".ada_rms_norm_t_cond.ada_down.weight"), {d.ada_dim, d.dim}, uniform_fan_in(d.dim));
    // The 0.1 applies in both modes, so with echo weights the factor is 0.1 * 0.01 = 0.001.
    plain(layer_name(stem, i, ".ada_rms_norm_t_cond.ada_up.weight"), {d.dim, d.ada_dim},
          uniform_fan_in(d.ada_dim, 0.1f * residual));
  }
  plain("decoder.norm.weight", {d.dim}, ones);
  // Random embeddings are small next to the layers' outputs, so a random model does not echo
  // its input by accident of the tied head.
  Init embedding = echo ? Init{InitKind::Signs, 1.0f} : uniform_fan_in(d.dim);
  // One row per token id, special tokens included. No separate output matrix is planned, as the
  // head shares this one.
  linear("decoder.tok_embeddings", d.vocab_size, d.dim, embedding);
  return out;
}

// Sign vectors for the echo embedding, redrawn until every pair's dot product is at most half the
// width in magnitude. Only done where the pairwise check is cheap; the real-size vocabulary is so
// wide that random sign vectors are far apart anyway.
std::shared_ptr<const std::vector<float>> echo_embedding_table(std::uint64_t tseed, std::int64_t rows,
                                                               std::int64_t cols) {
  auto table = std::make_shared<std::vector<float>>(static_cast<std::size_t>(rows * cols));
  std::vector<float>& t = *table;
  // For a width of 64 the limit is 32. The dot product of two sign rows is twice the agreeing
  // places minus 64, so accepted pairs agree in 16 to 48 places, while a row against itself scores
  // 64.
  const float limit = static_cast<float>(cols) / 2.0f;
  for (std::int64_t r = 0; r < rows; ++r) {
    float* row = t.data() + r * cols;
    // Only the current row is drawn again; accepted rows never change. Checking each new row
    // against the ones before it therefore covers every pair once.
    for (std::uint64_t attempt = 0;; ++attempt) {
      // The attempt number goes into the base, so a retry gets new signs and the result still
      // depends only on the seed and the name. Even attempt 0 mixes the seed once more, so these
      // signs differ from those fill_row would draw for the same tensor.
      const std::uint64_t base = splitmix64(tseed ^ (attempt * 0x9E3779B97F4A7C15ull));
      for (std::int64_t c = 0; c < cols; ++c) {
        row[c] = unit_uniform(base, static_cast<std::uint64_t>(r * cols + c)) < 0.0f ? -1.0f : 1.0f;
      }
      bool ok = true;
      // Stops at the first earlier row that is too close, which keeps rejected attempts cheap. For
      // the first row the loop is empty and any draw is accepted.
      for (std::int64_t o = 0; o < r && ok; ++o) {
        const float* other = t.data() + o * cols;
        float dot = 0.0f;
        for (std::int64_t c = 0; c < cols; ++c) {
          dot += row[c] * other[c];
        }
        ok = std::fabs(dot) <= limit;
      }
      if (ok) {
        break;
      }
    }
  }
  return table;
}

// `out` must hold exactly one row of t.cols() values. Elements are numbered across the whole
// tensor, not within a block, so the way rows are split over threads cannot change a value.
void fill_row(const LogicalTensor& t, std::uint64_t tseed, std::int64_t row, std::span<float> out) {
  const std::int64_t cols = t.cols();
  // A table wins over init.kind, and the seed is then unused: it already went into the table.
  if (t.table) {
    std::copy_n(t.table->begin() + row * cols, cols, out.begin());
    return;
  }
  const auto base = static_cast<std::uint64_t>(row * cols);
  switch (t.init.kind) {
    case InitKind::Constant:
      std::fill(out.begin(), out.end(), t.init.value);
      break;
    case InitKind::Uniform: {
      // A uniform on [-a, a] has standard deviation a / sqrt(3).
      const float amplitude = t.init.value * std::sqrt(3.0f);
      for (std::int64_t c = 0; c < cols; ++c) {
        out[c] = amplitude * unit_uniform(tseed, base + c);
      }
      break;
    }
    case InitKind::Signs:
      for (std::int64_t c = 0; c < cols; ++c) {
        out[c] = unit_uniform(tseed, base + c) < 0.0f ? -t.init.value : t.init.value;
      }
      break;
  }
}

std::string float_dtype(StoredFloat f) {
  return f == StoredFloat::BF16 ? "BF16" : "F32";
}

// The stored tensors of one logical tensor.
std::expected<std::vector<PlannedTensor>, std::string> stored_parts(const LogicalTensor& t, const TestModelOptions& o) {
  std::vector<PlannedTensor> parts;
  auto add = [&parts](std::string name, std::string dtype, std::vector<std::int64_t> shape) {
    std::uint64_t count = 1;
    for (auto s : shape) {
      count *= static_cast<std::uint64_t>(s);
    }
    // This size and the offsets in write_rows describe the same row-major layout and have to
    // change together. A U32 shape of {384, 8} is 3072 elements, or 12288 bytes.
    const std::uint64_t size = count * safetensors_dtype_size(dtype);
    parts.push_back({std::move(name), std::move(dtype), std::move(shape), size});
  };
  if (!t.quantized) {
    add(t.name, float_dtype(o.plain_dtype), t.shape);
    return parts;
  }
  const std::int64_t rows = t.rows();
  const std::int64_t cols = t.cols();
  if (o.quant == QuantMode::Q4) {
    const std::uint32_t group = test_model_group_size(o);
    // Zero is tested first because the remainder by zero is undefined. The width must also be a
    // multiple of 8, as eight 4-bit codes share one U32 and a row has to end on a whole word.
    if (group == 0 || cols % group != 0 || cols % 8 != 0) {
      return std::unexpected("group size " + std::to_string(group) + " does not divide the width " +
                             std::to_string(cols) + " of " + t.name);
    }
    // With a width of 64 and groups of 64, a row becomes 8 words, one scale and one bias. With
    // groups of 32 it has two scales and two biases.
    add(t.name + ".weight", "U32", {rows, cols / 8});
    add(t.name + ".scales", float_dtype(o.scale_dtype), {rows, cols / group});
    add(t.name + ".biases", float_dtype(o.scale_dtype), {rows, cols / group});
  } else {
    if (cols % 32 != 0) {
      return std::unexpected("MXFP8 needs widths that are multiples of 32: " + t.name);
    }
    // Four 8-bit codes fill a U32, and each group of 32 has a one-byte scale, so a row of 64 takes
    // 16 words and 2 scales.
    add(t.name + ".weight", "U32", {rows, cols / 4});
    add(t.name + ".scales", "U8", {rows, cols / 32});
  }
  return parts;
}

// Covers the rules that involve options alone; whether a group fits each width is left to
// stored_parts. Planning and the tokenizer both call it, so either can be used without the other.
std::expected<void, std::string> check_options(const TestModelOptions& o, const TestModelDims& d) {
  const auto special = static_cast<std::uint64_t>(d.num_special_tokens);
  // The tiny preset has 40 special tokens, so ranks 0 to 39 pass. Without an end token its rank is
  // ignored here and in the next test, and may hold any value.
  if (o.pad_rank >= special || (!o.no_eos && o.eos_rank >= special)) {
    return std::unexpected("special-token ranks must be below " + std::to_string(special));
  }
  if (o.pad_rank == kBosRank || (!o.no_eos && (o.eos_rank == kBosRank || o.eos_rank == o.pad_rank))) {
    return std::unexpected("\"<s>\", \"</s>\" and \"[STREAMING_PAD]\" need distinct ranks");
  }
  // The default for MXFP8 is already 32, so this only stops a different size that was asked for
  // explicitly.
  if (o.quant == QuantMode::Mxfp8 && test_model_group_size(o) != 32) {
    return std::unexpected("MXFP8 uses groups of 32");
  }
  if (o.config_file != "config.json" && o.config_file != "params.json") {
    return std::unexpected("the configuration file is config.json or params.json");
  }
  return {};
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the zero byte that
  // EVP_EncodeBlock appends. Two input bytes reserve 5; the call returns 4, as it does not count
  // that byte, and the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Decodes strictly: stray continuation bytes, cut-off sequences, overlong forms, surrogates and
// values above 0x10FFFF all fail. An empty string is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read, so s[i + k] stays inside the view. The
    // three-byte piece F0 9F 98 stops here, since its first byte announces four.
    if (i + len > s.size()) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point each length may carry, indexed by length; entries 0 and 1 only fill
    // the places. The bytes C0 80 decode to 0, below the 0x80 needed for two bytes, and are
    // refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// The order of the tests matters for rank 0: a padding or end token placed there keeps its own
// text and "<unk>" disappears. With no_eos no rank gets "</s>", and the rank it would have had
// becomes an ordinary "<SPECIAL_n>".
std::string special_token_text(const TestModelOptions& o, std::uint32_t rank) {
  if (rank == kBosRank) return "<s>";
  if (rank == o.pad_rank) return "[STREAMING_PAD]";
  if (!o.no_eos && rank == o.eos_rank) return "</s>";
  if (rank == 0) return "<unk>";
  return "<SPECIAL_" + std::to_string(rank) + ">";
}

unsigned worker_count(const TestModelOptions& o) {
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of one
  // below.
  unsigned n = o.threads != 0 ? o.threads : std::thread::hardware_concurrency();
  return std::max(1u, n);
}

// Encodes rows [begin, end) of a logical tensor and writes every stored part.
std::expected<void, parly::common::Error> write_rows(const SafetensorsWriter& writer, const LogicalTensor& t,
                                                     const TestModelOptions& o, std::uint64_t tseed, std::int64_t begin,
                                                     std::int64_t end) {
  const std::int64_t cols = t.cols();
  const auto ucols = static_cast<std::size_t>(cols);
  std::vector<float> row(ucols);
  // Returns a view, not a copy, so the bytes must be used before the vector is refilled for the
  // next row.
  auto as_bytes = [](const auto& v) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(v[0]));
  };
  // Appends to `out` rather than replacing it, so one buffer collects the whole block and is
  // written in a single call.
  auto store_floats = [&](StoredFloat kind, std::span<const float> values, std::vector<std::uint8_t>& out) {
    if (kind == StoredFloat::F32) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
      out.insert(out.end(), p, p + values.size() * sizeof(float));
      return;
    }
    for (float v : values) {
      const std::uint16_t b = bf16_from_f32(v);
      // Low byte first, the order safetensors uses: 1.0 is 0x3F80 and is stored as 80 3F.
      out.push_back(static_cast<std::uint8_t>(b & 0xFF));
      out.push_back(static_cast<std::uint8_t>(b >> 8));
    }
  };

  if (!t.quantized) {
    std::vector<std::uint8_t> bytes;
    const std::uint64_t elem = o.plain_dtype == StoredFloat::BF16 ? 2 : 4;
    for (std::int64_t r = begin; r < end; ++r) {
      fill_row(t, tseed, r, row);
      store_floats(o.plain_dtype, row, bytes);
    }
    // The offset counts bytes from the start of this tensor. In an F32 tensor 64 wide, a block
    // that begins at row 10 is written at 10 * 64 * 4 = 2560.
    return writer.write(t.name, static_cast<std::uint64_t>(begin) * ucols * elem, bytes);
  }

  std::vector<std::uint32_t> packed;
  std::vector<std::uint8_t> weight_bytes, scale_bytes, bias_bytes;
  if (o.quant == QuantMode::Q4) {
    const std::uint32_t group = test_model_group_size(o);
    // The division is exact because planning has already refused widths that the group does not
    // divide. This function does not check again.
    const std::size_t groups = ucols / group;
    packed.resize(ucols / 8);
    std::vector<float> scales(groups), biases(groups);
    for (std::int64_t r = begin; r < end; ++r) {
      fill_row(t, tseed, r, row);
      // The quantiser is told whether the scales and biases will be stored as BF16. The three
      // output buffers are reused for every row, so they are copied out before the next one.
      quantize_q4_affine_row(row, group, o.scale_dtype == StoredFloat::BF16, packed, scales, biases);
      const auto w = as_bytes(packed);
      weight_bytes.insert(weight_bytes.end(), w.begin(), w.end());
      store_floats(o.scale_dtype, scales, scale_bytes);
      store_floats(o.scale_dtype, biases, bias_bytes);
    }
    const std::uint64_t elem = o.scale_dtype == StoredFloat::BF16 ? 2 : 4;
    const auto first = static_cast<std::uint64_t>(begin);
    // A row takes ucols / 8 words of 4 bytes, 32 bytes for a width of 64. The first failed write
    // returns at once and leaves the remaining parts of the block unwritten.
    if (auto r = writer.write(t.name + ".weight", first * (ucols / 8) * 4, weight_bytes); !r) {
      return r;
    }
    if (auto r = writer.write(t.name + ".scales", first * groups * elem, scale_bytes); !r) {
      return r;
    }
    return writer.write(t.name + ".biases", first * groups * elem, bias_bytes);
  }

  const std::size_t groups = ucols / 32;
  packed.resize(ucols / 4);
  std::vector<std::uint8_t> scales(groups);
  for (std::int64_t r = begin; r < end; ++r) {
    fill_row(t, tseed, r, row);
    quantize_mxfp8_row(row, packed, scales);
    const auto w = as_bytes(packed);
    weight_bytes.insert(weight_bytes.end(), w.begin(), w.end());
    scale_bytes.insert(scale_bytes.end(), scales.begin(), scales.end());
  }
  const auto first = static_cast<std::uint64_t>(begin);
  // Eight bits per value make a row exactly ucols bytes. The scales below need no element size,
  // being one byte each.
  if (auto r = writer.write(t.name + ".weight", first * (ucols / 4) * 4, weight_bytes); !r) {
    return r;
  }
  return writer.write(t.name + ".scales", first * groups, scale_bytes);
}

// One block of rows of one tensor: the unit of work handed to the writer threads.
struct WorkItem {
  // Points into the vector passed to write_all, which must not be resized while the workers run.
  const LogicalTensor* tensor;
  std::uint64_t tseed;
  std::int64_t begin;
  // Exclusive, so neighbouring blocks meet without sharing a row.
  std::int64_t end;
};

// Writes every tensor, spreading blocks of rows (about a million values each, so every write is
// large and every buffer small) over the workers; small tensors are whole blocks of their own.
std::expected<void, std::string> write_all(const SafetensorsWriter& writer, const std::vector<LogicalTensor>& tensors,
                                           const TestModelOptions& o, unsigned workers) {
  std::vector<WorkItem> items;
  for (const auto& t : tensors) {
    const std::uint64_t tseed = tensor_seed(o.seed, t.name);
    const std::int64_t rows = t.rows();
    // 2^20 values divided by the width: 16384 rows for a width of 64, 1024 rows for 1024. The
    // inner maximum avoids a division by zero, and the outer one keeps a step of at least one row
    // for tensors wider than 2^20, without which the loop below would not advance.
    const std::int64_t block = std::max<std::int64_t>(1, (std::int64_t{1} << 20) / std::max<std::int64_t>(1, t.cols()));
    for (std::int64_t b = 0; b < rows; b += block) {
      items.push_back({&t, tseed, b, std::min(rows, b + block)});
    }
  }
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::string error;
  auto work = [&] {
    for (;;) {
      // The atomic increment hands each block to exactly one worker. Workers that come late push
      // the counter past the end, which is why the test is >= and not ==.
      const std::size_t i = next.fetch_add(1);
      if (i >= items.size()) {
        return;
      }
      const WorkItem& item = items[i];
      auto r = write_rows(writer, *item.tensor, o, item.tseed, item.begin, item.end);
      if (!r) {
        std::lock_guard lock(error_mutex);
        // Only the first failure is kept; others that arrive before the workers stop are dropped.
        if (error.empty()) {
          error = r.error().chain();
        }
        // Moves the counter to the end so the other workers stop at their next fetch. Blocks
        // already under way are still finished.
        next.store(items.size());
        return;
      }
    }
  };
  {
    // The jthreads join when this scope closes, so `error` can be read after it without the lock,
    // and no thread outlives the items it reads.
    std::vector<std::jthread> pool;
    const auto n = std::min<std::size_t>(workers, items.size());
    // Starts at 1 because the calling thread is the first worker and runs work() itself. With one
    // worker no thread is created.
    for (std::size_t w = 1; w < n; ++w) {
      pool.emplace_back(work);
    }
    work();
  }
  if (!error.empty()) {
    return std::unexpected(error);
  }
  return {};
}

}  // namespace

// The one place where the default is decided. The checks, the plan, the Q4 writer and the Q4
// configuration ask here, so they agree when no size was given.
std::uint32_t test_model_group_size(const TestModelOptions& options) {
  return options.group_size.value_or(options.quant == QuantMode::Q4 ? 64 : 32);
}

// Tiny and Wide set only some fields; the others, such as mel_bins, downsample and enc_layers,
// keep the defaults of TestModelDims. A new preset needs widths that the group size divides, or
// planning fails.
TestModelDims test_model_dims(DimsPreset preset) {
  TestModelDims d;
  switch (preset) {
    case DimsPreset::Tiny:
      d.enc_dim = 64;
      d.enc_heads = 4;
      d.enc_kv_heads = 4;
      d.enc_head_dim = 16;
      d.enc_ffn = 128;
      d.dim = 64;
      d.n_layers = 2;
      d.n_heads = 4;
      d.n_kv_heads = 2;
      d.head_dim = 16;
      d.ffn = 128;
      d.ada_dim = 8;
      // Leaves 384 - 40 = 344 ordinary tokens: the 256 single bytes, 50 distinct pieces and 38
      // filler words, "aa" to "as" with and without a leading space.
      d.vocab_size = 384;
      d.num_special_tokens = 40;
      break;
    case DimsPreset::Wide:
      // The decoder carries the 1024- and 2048-wide products; the encoder stays narrower
      // (its 32 layers would otherwise dominate the file) but still has 64-wide groups.
      d.enc_dim = 256;
      d.enc_heads = 8;
      d.enc_kv_heads = 8;
      d.enc_head_dim = 32;
      d.enc_ffn = 1024;
      d.dim = 1024;
      d.n_layers = 2;
      d.n_heads = 8;
      d.n_kv_heads = 2;
      // Eight heads of 128 make the 1024-wide query, and the two key/value heads give wk and wv
      // 256 rows.
      d.head_dim = 128;
      d.ffn = 2048;
      d.ada_dim = 32;
      d.vocab_size = 384;
      d.num_special_tokens = 40;
      break;
    case DimsPreset::Real: {
      constexpr auto& w = parly::common::kReleasedModelWidths;
      d.mel_bins = w.mel_bins;
      d.downsample = w.downsample;
      d.enc_dim = w.enc_dim;
      d.enc_layers = w.enc_layers;
      d.enc_heads = w.enc_heads;
      d.enc_kv_heads = w.enc_kv_heads;
      d.enc_head_dim = w.enc_head_dim;
      d.enc_ffn = w.enc_hidden_dim;
      d.dim = w.dim;
      d.n_layers = w.n_layers;
      d.n_heads = w.n_heads;
      d.n_kv_heads = w.n_kv_heads;
      d.head_dim = w.head_dim;
      d.ffn = w.hidden_dim;
      d.ada_dim = w.ada_dim;
      d.vocab_size = w.vocab_size;
      d.num_special_tokens = 1000;
      break;
    }
  }
  return d;
}

// Computes names, shapes and sizes without drawing a weight or touching the disk, so it also
// serves as the full check of the options. The first tensor that cannot be stored ends it.
std::expected<std::vector<PlannedTensor>, Error> plan_test_model_tensors(const TestModelOptions& options) {
  const TestModelDims d = test_model_dims(options.dims);
  if (auto ok = check_options(options, d); !ok) {
    return std::unexpected(Error(ok.error(), ErrorKind::invalid_input));
  }
  std::vector<PlannedTensor> planned;
  for (const auto& t : logical_tensors(options, d)) {
    auto parts = stored_parts(t, options);
    if (!parts) {
      return std::unexpected(Error(parts.error(), ErrorKind::invalid_input));
    }
    planned.insert(planned.end(), parts->begin(), parts->end());
  }
  // Sorted by name, so the order in the file does not depend on the order in logical_tensors.
  // Writing goes by tensor name, so the two orders need not match.
  std::sort(planned.begin(), planned.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return planned;
}

// Does not check the options; write_test_model calls it only after planning has accepted them.
nlohmann::json test_model_config_json(const TestModelOptions& options) {
  const TestModelDims d = test_model_dims(options.dims);
  const parly::common::ReleaseWidths widths{.dim = d.dim,
                                            .n_layers = d.n_layers,
                                            .n_heads = d.n_heads,
                                            .n_kv_heads = d.n_kv_heads,
                                            .head_dim = d.head_dim,
                                            .hidden_dim = d.ffn,
                                            .vocab_size = d.vocab_size,
                                            .ada_dim = d.ada_dim,
                                            .enc_dim = d.enc_dim,
                                            .enc_layers = d.enc_layers,
                                            .enc_heads = d.enc_heads,
                                            .enc_kv_heads = d.enc_kv_heads,
                                            .enc_head_dim = d.enc_head_dim,
                                            .enc_hidden_dim = d.enc_ffn,
                                            .mel_bins = d.mel_bins,
                                            .downsample = d.downsample};
  nlohmann::json config = parly::common::release_params_json(widths, {.rope_theta = d.rope_theta,
                                                                      .sliding_window = d.dec_sliding_window,
                                                                      .enc_rope_theta = d.enc_rope_theta,
                                                                      .enc_sliding_window = d.enc_sliding_window});
  // One token stands for 80 ms, the same as the frame rate of 12.5 per second in tekken.json. A
  // delay of 480 ms gives 6 tokens.
  config["default_num_delay_tokens"] = options.delay_ms / 80;
  // A reader needs this to interpret the packed words, so it has to match what write_rows did. The
  // fixed 32 for MXFP8 holds because check_options allows no other size.
  config["quantization"] =
      options.quant == QuantMode::Q4
          ? nlohmann::json{{"group_size", test_model_group_size(options)}, {"bits", 4}, {"mode", "affine"}}
          : nlohmann::json{{"group_size", 32}, {"bits", 8}, {"mode", "mxfp8"}};
  return config;
}

// A token's position is its rank. The result has exactly `count` distinct entries, and for the
// same count always the same ones; a count below 256 just cuts off the single bytes.
std::vector<std::string> test_model_vocab(std::int64_t count) {
  std::vector<std::string> vocab;
  std::set<std::string> seen;
  auto add = [&](std::string token) {
    // The size is tested first, so once the list is full nothing more is recorded. A duplicate is
    // dropped without using up a rank, and the filler words make up the number.
    if (static_cast<std::int64_t>(vocab.size()) < count && seen.insert(token).second) {
      vocab.push_back(std::move(token));
    }
  };
  for (int b = 0; b < 256; ++b) {
    // Built with an explicit length so that byte 0 gives a one-byte token and not an empty string.
    // With all 256 bytes present, any input can be split into tokens.
    add(std::string(1, static_cast<char>(b)));
  }
  // Multi-byte pieces, including halves of UTF-8 characters that only make sense joined.
  static const char* const kPieces[] = {
      " the",  " a",       " and",   " to",
      " of",   " is",      " in",    "ing",
      "ed",    "er",       " hello", " world",
      "Hello", " Parly",   " test",  " dictation",
      "é",     "è",        "ê",      "à",
      "ü",     "ö",        "ä",      "ß",
      "ñ",     "ç",        "€",      "£",
      "°",     "—",        "…",      "→",
      "日",    "本",       "語",     "中",
      "文",    "한",       "😀",      "🎉",
      " café", " naïve",   " über",  " Straße",
      " niño", "日本",     "日本語", "\xF0\x9F\x98",
      "\x80",  "\xE6\x97", "\xA5",   "\xC3\xA9t\xC3\xA9",
  };
  for (const char* piece : kPieces) {
    add(piece);
  }
  // Filler words: "aa", " aa", "ab", ... then three letters, until the vocabulary is full.
  for (std::size_t len = 2; static_cast<std::int64_t>(vocab.size()) < count; ++len) {
    std::string word(len, 'a');
    for (;;) {
      add(word);
      add(" " + word);
      // Leaves the inner loop only; the outer condition tests the same size and ends the search.
      // The test comes after both adds because the second may have filled the last place, or been
      // ignored.
      if (static_cast<std::int64_t>(vocab.size()) >= count) {
        break;
      }
      // Counts up like an odometer from the right: "az" turns its z into a and raises the letter
      // before it, giving "ba". When every letter was z, i reaches 0 and the outer loop goes on
      // with the next length.
      std::size_t i = len;
      while (i > 0 && word[i - 1] == 'z') {
        word[--i] = 'a';
      }
      if (i == 0) {
        break;
      }
      ++word[i - 1];
    }
  }
  return vocab;
}

std::expected<nlohmann::json, Error> test_model_tekken_json(const TestModelOptions& options) {
  const TestModelDims d = test_model_dims(options.dims);
  if (auto ok = check_options(options, d); !ok) {
    return std::unexpected(Error(ok.error(), ErrorKind::invalid_input));
  }
  // Ordinary and special tokens are counted apart, and both lists below number their ranks from 0.
  const std::int64_t regular = d.vocab_size - d.num_special_tokens;
  nlohmann::json vocab = nlohmann::json::array();
  const auto tokens = test_model_vocab(regular);
  for (std::size_t rank = 0; rank < tokens.size(); ++rank) {
    nlohmann::json entry = {{"rank", rank}, {"token_bytes", base64(tokens[rank])}};
    // Single bytes above 0x7F and halves of characters get null: nlohmann's dump throws on strings
    // that are not valid UTF-8. Their exact bytes survive in token_bytes.
    entry["token_str"] = valid_utf8(tokens[rank]) ? nlohmann::json(tokens[rank]) : nullptr;
    vocab.push_back(std::move(entry));
  }
  nlohmann::json special = nlohmann::json::array();
  for (std::uint32_t rank = 0; rank < static_cast<std::uint32_t>(d.num_special_tokens); ++rank) {
    special.push_back({{"rank", rank}, {"token_str", special_token_text(options, rank)}, {"is_control", true}});
  }
  return nlohmann::json{
      {"config",
       {{"pattern", "[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+|\\s+"},
        {"num_vocab_tokens", regular},
        {"default_vocab_size", d.vocab_size},
        {"default_num_special_tokens", d.num_special_tokens},
        {"version", "v7"}}},
      {"vocab", std::move(vocab)},
      {"special_tokens", std::move(special)},
      {"audio",
       {{"sampling_rate", parly::common::kSampleRateHz},
        {"frame_rate", 12.5},
        {"transcription_delay_ms", options.delay_ms},
        {"streaming_n_left_pad_tokens", options.left_pad_tokens}}},
  };
}

// Planning and the tokenizer come before any file work, so refused options leave nothing on disk.
// A later failure leaves the files already written where they are.
std::expected<void, Error> write_test_model(const std::filesystem::path& dir, const TestModelOptions& options) {
  const TestModelDims d = test_model_dims(options.dims);
  auto planned = plan_test_model_tensors(options);
  if (!planned) {
    return std::unexpected(planned.error());
  }
  auto tekken = test_model_tekken_json(options);
  if (!tekken) {
    return std::unexpected(tekken.error());
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(Error("cannot create " + dir.string() + ": " + ec.message()));
  }
  auto write_text = [](const std::filesystem::path& path, const std::string& text) -> std::expected<void, Error> {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
      return std::unexpected(Error("cannot create " + path.string()));
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too, because buffered data may fail to reach the disk only at that point.
    if (std::fclose(f) != 0 || !ok) {
      return std::unexpected(Error("cannot write " + path.string()));
    }
    return {};
  };
  if (auto r = write_text(dir / options.config_file, test_model_config_json(options).dump(2) + "\n"); !r) {
    return r;
  }
  if (auto r = write_text(dir / "tekken.json", tekken->dump() + "\n"); !r) {
    return r;
  }

  std::vector<SafetensorsEntry> entries;
  for (auto& p : *planned) {
    entries.push_back({p.name, p.dtype, p.shape, p.byte_size});
  }
  auto writer = SafetensorsWriter::create(dir / "consolidated.safetensors", std::move(entries));
  if (!writer) {
    return std::unexpected(std::move(writer.error()));
  }
  // The plan kept only stored names and sizes. This second call returns the same tensors together
  // with how to draw their values.
  auto tensors = logical_tensors(options, d);
  for (auto& t : tensors) {
    // Comparing all pairs costs about rows * rows * cols steps. The tiny preset needs 384 * 384 *
    // 64, about 9.4 million, and the wide one about 151 million, both well below the limit of
    // 2^31.
    const bool small = t.rows() * t.rows() * t.cols() <= (std::int64_t{1} << 31);
    if (t.init.kind == InitKind::Signs && small) {
      // Built before the workers start, which afterwards only read it. Without a table fill_row
      // draws the signs directly, with no check on their distance.
      t.table = echo_embedding_table(tensor_seed(options.seed, t.name), t.rows(), t.cols());
    }
  }
  if (auto r = write_all(*writer, tensors, options, worker_count(options)); !r) {
    return std::unexpected(Error(r.error()));
  }
  // Comes after write_all has joined its threads, so no write is still running. A failure here
  // fails the whole call.
  if (auto finished = writer->finish(); !finished) return std::unexpected(std::move(finished.error()));
  return {};
}

std::string test_model_usage() {
  return "usage: make-test-model OUT_DIR [--seed N] [--quant q4|mxfp8] [--group-size N]\n"
         "       [--weights random|echo] [--eos-rank N] [--pad-rank N] [--no-eos]\n"
         "       [--delay-ms N] [--left-pad-tokens N] [--dims tiny|wide|real]\n"
         "       [--plain-dtype bf16|f32] [--scale-dtype bf16|f32]\n"
         "       [--config-file config.json|params.json] [--threads N]\n";
}

// Only reads the arguments: each value is parsed straight into command.options, and an option that
// is not given keeps its default from TestModelOptions. Rules between options, such as distinct
// ranks, are checked later, when the model is planned.
std::expected<TestModelCommand, Error> parse_test_model_args(std::span<const std::string_view> args) {
  TestModelCommand command;
  TestModelOptions& o = command.options;
  CLI::App app{"Writes a model folder for tests and benchmarks", "make-test-model"};
  std::string out_dir;
  const std::map<std::string, QuantMode> quant_names{{"q4", QuantMode::Q4}, {"mxfp8", QuantMode::Mxfp8}};
  const std::map<std::string, WeightsMode> weights_names{{"random", WeightsMode::Random}, {"echo", WeightsMode::Echo}};
  const std::map<std::string, DimsPreset> dims_names{
      {"tiny", DimsPreset::Tiny}, {"wide", DimsPreset::Wide}, {"real", DimsPreset::Real}};
  const std::map<std::string, StoredFloat> float_names{{"bf16", StoredFloat::BF16}, {"f32", StoredFloat::F32}};
  app.add_option("out_dir", out_dir, "output folder")->required();
  app.add_option("--seed", o.seed);
  // The transformer turns the name into its enum value and rejects names outside the map, which
  // reaches the caller through the ParseError branch.
  app.add_option("--quant", o.quant)->transform(CLI::CheckedTransformer(quant_names));
  app.add_option("--group-size", o.group_size);
  app.add_option("--weights", o.weights)->transform(CLI::CheckedTransformer(weights_names));
  app.add_option("--eos-rank", o.eos_rank);
  app.add_option("--pad-rank", o.pad_rank);
  app.add_flag("--no-eos", o.no_eos);
  app.add_option("--delay-ms", o.delay_ms);
  app.add_option("--left-pad-tokens", o.left_pad_tokens);
  app.add_option("--dims", o.dims)->transform(CLI::CheckedTransformer(dims_names));
  app.add_option("--plain-dtype", o.plain_dtype)->transform(CLI::CheckedTransformer(float_names));
  app.add_option("--scale-dtype", o.scale_dtype)->transform(CLI::CheckedTransformer(float_names));
  app.add_option("--config-file", o.config_file);
  app.add_option("--threads", o.threads);
  std::vector<std::string> argv;
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    argv.emplace_back(*it);  // CLI11 takes the arguments in reverse order
  }
  try {
    // CallForHelp derives from ParseError, so its handler has to come first. A request for help
    // also returns an error, whose message is the usage text alone.
    app.parse(argv);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(Error(test_model_usage(), ErrorKind::invalid_input));
  } catch (const CLI::ParseError& e) {
    return std::unexpected(Error(std::string(e.what()) + "\n" + test_model_usage(), ErrorKind::invalid_input));
  }
  // Copied after parsing, since the option is bound to the local string and that is empty until
  // then.
  command.out_dir = out_dir;
  return command;
}

}  // namespace parly_tools
