// The widths of the speech model in the publisher's release layout, each named by the params.json
// key it comes from; the released model's own widths (the 4B realtime model the server downloads),
// defined once for the converter's tests, the converter bench and the real-size test models; and
// the params.json a release of given widths carries (the test models' config.json is the same
// document with their quantisation).
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace parly::common {

struct ReleaseWidths {
  std::int64_t dim = 0;         // dim
  std::int64_t n_layers = 0;    // n_layers
  std::int64_t n_heads = 0;     // n_heads
  std::int64_t n_kv_heads = 0;  // n_kv_heads
  std::int64_t head_dim = 0;    // head_dim
  std::int64_t hidden_dim = 0;  // hidden_dim
  std::int64_t vocab_size = 0;  // vocab_size
  std::int64_t ada_dim = 0;     // ada_rms_norm_t_cond_dim
  // multimodal.whisper_model_args.encoder_args.*
  std::int64_t enc_dim = 0;
  std::int64_t enc_layers = 0;
  std::int64_t enc_heads = 0;
  std::int64_t enc_kv_heads = 0;
  std::int64_t enc_head_dim = 0;
  std::int64_t enc_hidden_dim = 0;
  std::int64_t mel_bins = 0;  // encoder_args.audio_encoding_args.num_mel_bins
  // multimodal.whisper_model_args.downsample_args.downsample_factor
  std::int64_t downsample = 0;
};

// The released model: a 26-layer decoder 3072 wide over a 131072-token vocabulary, behind a
// 32-layer audio encoder 1280 wide.
inline constexpr ReleaseWidths kReleasedModelWidths{.dim = 3072,
                                                    .n_layers = 26,
                                                    .n_heads = 32,
                                                    .n_kv_heads = 8,
                                                    .head_dim = 128,
                                                    .hidden_dim = 9216,
                                                    .vocab_size = 131072,
                                                    .ada_dim = 32,
                                                    .enc_dim = 1280,
                                                    .enc_layers = 32,
                                                    .enc_heads = 32,
                                                    .enc_kv_heads = 32,
                                                    .enc_head_dim = 64,
                                                    .enc_hidden_dim = 5120,
                                                    .mel_bins = 128,
                                                    .downsample = 4};

// The settings of a release beside its widths: the released model's unless given.
struct ReleaseSettings {
  double rope_theta = 1000000.0;
  std::int64_t sliding_window = 8192;
  double enc_rope_theta = 1000000.0;
  std::int64_t enc_sliding_window = 750;
};

// params.json of a release with these widths and settings (the norm's epsilon and the audio front
// end's rates are the released model's).
nlohmann::json release_params_json(const ReleaseWidths& widths, const ReleaseSettings& settings = {});

}  // namespace parly::common
