/*
 * Builds the params.json document of a release as a single JSON literal, without touching any
 * file. The decoder's widths sit at the top level and the audio encoder's under
 * multimodal.whisper_model_args; the sampling rate comes from the constant the client and server
 * share.
 */
#include "common/release_widths.h"

#include "common/server_defaults.h"

namespace parly::common {

nlohmann::json release_params_json(const ReleaseWidths& d, const ReleaseSettings& settings) {
  // The brace depth decides the JSON type: a list made up wholly of pairs that start with a string
  // becomes an object. So downsample_args needs its double braces; with single ones it would turn
  // into the array ["downsample_factor", 4].
  return {{"dim", d.dim},
          {"n_layers", d.n_layers},
          {"n_heads", d.n_heads},
          {"n_kv_heads", d.n_kv_heads},
          {"head_dim", d.head_dim},
          {"hidden_dim", d.hidden_dim},
          {"vocab_size", d.vocab_size},
          {"rope_theta", settings.rope_theta},
          {"norm_eps", 1e-5},
          {"sliding_window", settings.sliding_window},
          {"tied_embeddings", true},
          {"ada_rms_norm_t_cond", true},
          {"ada_rms_norm_t_cond_dim", d.ada_dim},
          {"multimodal",
           {{"whisper_model_args",
             {{"encoder_args",
               {{"audio_encoding_args",
                 {{"sampling_rate", kSampleRateHz},
                  {"frame_rate", 12.5},
                  {"num_mel_bins", d.mel_bins},
                  {"hop_length", 160},
                  {"window_size", 400}}},
                {"dim", d.enc_dim},
                {"n_layers", d.enc_layers},
                {"n_heads", d.enc_heads},
                {"n_kv_heads", d.enc_kv_heads},
                {"head_dim", d.enc_head_dim},
                {"hidden_dim", d.enc_hidden_dim},
                {"rope_theta", settings.enc_rope_theta},
                {"sliding_window", settings.enc_sliding_window},
                {"causal", true}}},
              {"downsample_args", {{"downsample_factor", d.downsample}}}}}}}};
}

}  // namespace parly::common
