// The release names are the publisher's; the engine's names are those the converted layout uses.
#include "serve/model/release.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace serve::model {

namespace {

// A value that is no JSON object, such as the null from member(), counts as lacking the key, so a
// missing parent ends in the same error with the full path. The parsed type must be an integer:
// 1280.0 is refused.
std::expected<std::int64_t, std::string> width(const nlohmann::json& object, const char* key, std::string_view path) {
  const auto it = object.is_object() ? object.find(key) : object.end();
  if (it == object.end() || !it->is_number_integer() || it->get<std::int64_t>() <= 0) {
    return std::unexpected(fmt::format("params.json has no valid `{}{}`", path, key));
  }
  return it->get<std::int64_t>();
}

// Gives a shared null for a missing level, so lookups can be chained without a check at each step.
// Otherwise the reference points into `object`, which must outlive it.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

}  // namespace

// A missing level is reported through the first width below it: without `encoder_args`, and with
// the top-level widths valid, the error names `multimodal.whisper_model_args.encoder_args.dim`.
std::expected<ReleaseDims, Error> release_dims_from_params(const nlohmann::json& params) {
  ReleaseDims d;
  const auto& whisper = member(member(params, "multimodal"), "whisper_model_args");
  const auto& enc = member(whisper, "encoder_args");
  const auto& audio = member(enc, "audio_encoding_args");
  const auto& down = member(whisper, "downsample_args");
  constexpr std::string_view kEnc = "multimodal.whisper_model_args.encoder_args.";
  // Each row ties a destination in `d` to the object, key and printed path of its source. A new
  // width needs a row here, or it is neither read nor checked. `path` only feeds the message; the
  // lookup uses `object`.
  const struct {
    std::int64_t* field;
    const nlohmann::json* object;
    const char* key;
    std::string_view path;
  } fields[] = {
      {&d.dim, &params, "dim", ""},
      {&d.n_layers, &params, "n_layers", ""},
      {&d.n_heads, &params, "n_heads", ""},
      {&d.n_kv_heads, &params, "n_kv_heads", ""},
      {&d.head_dim, &params, "head_dim", ""},
      {&d.hidden_dim, &params, "hidden_dim", ""},
      {&d.vocab_size, &params, "vocab_size", ""},
      {&d.ada_dim, &params, "ada_rms_norm_t_cond_dim", ""},
      {&d.enc_dim, &enc, "dim", kEnc},
      {&d.enc_layers, &enc, "n_layers", kEnc},
      {&d.enc_heads, &enc, "n_heads", kEnc},
      {&d.enc_kv_heads, &enc, "n_kv_heads", kEnc},
      {&d.enc_head_dim, &enc, "head_dim", kEnc},
      {&d.enc_hidden_dim, &enc, "hidden_dim", kEnc},
      {&d.mel_bins, &audio, "num_mel_bins", "multimodal.whisper_model_args.encoder_args.audio_encoding_args."},
      {&d.downsample, &down, "downsample_factor", "multimodal.whisper_model_args.downsample_args."},
  };
  // Stops at the first bad width in row order, so a partly filled `d` is never returned.
  for (const auto& f : fields) {
    auto value = width(*f.object, f.key, f.path);
    if (!value) return std::unexpected(Error(std::move(value.error()), parly::common::ErrorKind::corrupt));
    *f.field = *value;
  }
  return d;
}

// Builds the rows from the widths alone, without looking at a file. There are 9 fixed rows, 13 per
// encoder layer and 11 per decoder layer: 32 and 26 layers give 9 + 416 + 286 = 711.
std::vector<ReleaseTensor> release_tensor_table(const ReleaseDims& d) {
  using K = ReleaseTensorKind;
  std::vector<ReleaseTensor> out;
  // The release name comes first, then the engine name. Both are strings, so a swapped pair would
  // still compile.
  const auto add = [&](std::string release, std::string engine, std::vector<std::int64_t> shape, K kind) {
    out.push_back({std::move(release), std::move(engine), std::move(shape), kind});
  };
  const std::string e = "mm_streams_embeddings.embedding_module.";
  const std::string w = e + "whisper_encoder.";
  for (int i = 0; i < 2; ++i) {
    // The first convolution reads the mel bins, the second the output of the first: with 128 bins
    // and an encoder width of 1280 the shapes are [1280, 128, 3] and [1280, 1280, 3].
    const std::int64_t in = i == 0 ? d.mel_bins : d.enc_dim;
    add(fmt::format("{}conv_layers.{}.conv.weight", w, i), fmt::format("encoder.conv_layers_{}_conv.conv.weight", i),
        {d.enc_dim, in, kReleaseConvKernel}, K::transposed);
    add(fmt::format("{}conv_layers.{}.conv.bias", w, i), fmt::format("encoder.conv_layers_{}_conv.conv.bias", i),
        {d.enc_dim}, K::plain);
  }
  // Heads times head width need not equal the model width, so the attention matrices are not
  // assumed square: 32 heads of 64 give 2048 rows against a width of 1280.
  const std::int64_t enc_q = d.enc_heads * d.enc_head_dim;
  const std::int64_t enc_kv = d.enc_kv_heads * d.enc_head_dim;
  for (std::int64_t n = 0; n < d.enc_layers; ++n) {
    const std::string r = fmt::format("{}transformer.layers.{}.", w, n);
    const std::string c = fmt::format("encoder.transformer_layers.{}.", n);
    add(r + "attention_norm.weight", c + "attention_norm.weight", {d.enc_dim}, K::plain);
    add(r + "ffn_norm.weight", c + "ffn_norm.weight", {d.enc_dim}, K::plain);
    // Quantized rows drop `.weight` from the engine name, since that name is a stem to which
    // suffixes are added; plain rows spell the name out in full.
    add(r + "attention.wq.weight", c + "attention.wq", {enc_q, d.enc_dim}, K::quantized);
    add(r + "attention.wq.bias", c + "attention.wq.bias", {enc_q}, K::plain);
    // The key projection has no bias row, unlike wq, wv and wo; in the feed-forward part only w2
    // has one.
    add(r + "attention.wk.weight", c + "attention.wk", {enc_kv, d.enc_dim}, K::quantized);
    add(r + "attention.wv.weight", c + "attention.wv", {enc_kv, d.enc_dim}, K::quantized);
    add(r + "attention.wv.bias", c + "attention.wv.bias", {enc_kv}, K::plain);
    add(r + "attention.wo.weight", c + "attention.wo", {d.enc_dim, enc_q}, K::quantized);
    add(r + "attention.wo.bias", c + "attention.wo.bias", {d.enc_dim}, K::plain);
    add(r + "feed_forward.w1.weight", c + "feed_forward_w1", {d.enc_hidden_dim, d.enc_dim}, K::quantized);
    add(r + "feed_forward.w2.weight", c + "feed_forward_w2", {d.enc_dim, d.enc_hidden_dim}, K::quantized);
    add(r + "feed_forward.w2.bias", c + "feed_forward_w2.bias", {d.enc_dim}, K::plain);
    add(r + "feed_forward.w3.weight", c + "feed_forward_w3", {d.enc_hidden_dim, d.enc_dim}, K::quantized);
  }
  add(w + "transformer.norm.weight", "encoder.transformer_norm.weight", {d.enc_dim}, K::plain);
  // The input is `downsample` encoder widths wide: 4 times 1280 gives 5120 columns. Index 1 of
  // this projection has no row, hence the jump from 0 to 2.
  add(e + "audio_language_projection.0.weight", "encoder.audio_language_projection_0",
      {d.dim, d.enc_dim * d.downsample}, K::quantized);
  add(e + "audio_language_projection.2.weight", "encoder.audio_language_projection_2", {d.dim, d.dim}, K::quantized);
  // The release keeps the token embeddings beside the audio encoder, while the engine names them
  // under the decoder.
  add(e + "tok_embeddings.weight", "decoder.tok_embeddings", {d.vocab_size, d.dim}, K::quantized);
  const std::int64_t q = d.n_heads * d.head_dim;
  // With fewer key/value heads than query heads, wk and wv have fewer rows than wq: 8 heads of 128
  // give 1024, where 32 give 4096.
  const std::int64_t kv = d.n_kv_heads * d.head_dim;
  for (std::int64_t n = 0; n < d.n_layers; ++n) {
    const std::string r = fmt::format("layers.{}.", n);
    const std::string c = fmt::format("decoder.layers.{}.", n);
    // Decoder layers have no prefix in the release and, unlike the encoder's, no bias rows.
    add(r + "attention.wq.weight", c + "attention.wq", {q, d.dim}, K::quantized);
    add(r + "attention.wk.weight", c + "attention.wk", {kv, d.dim}, K::quantized);
    add(r + "attention.wv.weight", c + "attention.wv", {kv, d.dim}, K::quantized);
    add(r + "attention.wo.weight", c + "attention.wo", {d.dim, q}, K::quantized);
    add(r + "feed_forward.w1.weight", c + "feed_forward_w1", {d.hidden_dim, d.dim}, K::quantized);
    add(r + "feed_forward.w2.weight", c + "feed_forward_w2", {d.dim, d.hidden_dim}, K::quantized);
    add(r + "feed_forward.w3.weight", c + "feed_forward_w3", {d.hidden_dim, d.dim}, K::quantized);
    add(r + "attention_norm.weight", c + "attention_norm.weight", {d.dim}, K::plain);
    add(r + "ffn_norm.weight", c + "ffn_norm.weight", {d.dim}, K::plain);
    // This pair narrows from `dim` to `ada_dim` and widens back, so the two shapes mirror each
    // other. Both are matrices yet stay plain, so they keep `.weight` in the engine name.
    add(r + "ada_rms_norm_t_cond.0.weight", c + "ada_rms_norm_t_cond.ada_down.weight", {d.ada_dim, d.dim}, K::plain);
    add(r + "ada_rms_norm_t_cond.2.weight", c + "ada_rms_norm_t_cond.ada_up.weight", {d.dim, d.ada_dim}, K::plain);
  }
  add("norm.weight", "decoder.norm.weight", {d.dim}, K::plain);
  return out;
}

// An empty shape gives "[]" and a single width has no comma, as in "[1280]".
std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace serve::model
