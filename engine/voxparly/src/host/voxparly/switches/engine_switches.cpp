// Once-computed switch cells and per-call readers. Each cell is a std::call_once guarded value;
// a fixed set answers from its values without reading anything.

#include "host/voxparly/switches/engine_switches.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "common/ascii.h"
#include "common/switch_table.h"
#include "common/utf8.h"

namespace voxparly::switches {
namespace {

// Answers each engine switch from an installed set or the process's own set. An accessor passes
// its cell, the optional fixed values and a compute step to cell_value, which fills the cell on
// the first call and returns a copy of the stored value from then on. Dependent switches call
// other accessors inside their compute step, so asking for one can fill several cells. That
// nesting must stay free of cycles, because a cell that waits on its own std::call_once never
// finishes. The functions at the end bypass the cells and call their lookup each time.
template <class T>
class OnceCell {
 public:
  template <class F>
  T get(F&& compute) const {
    // If compute throws, std::call_once leaves the flag unset and the next caller tries again.
    // Threads that arrive during the computation wait for it, so the read below sees a finished
    // value.
    std::call_once(once_, [&] { value_ = compute(); });
    return value_;
  }

 private:
  // Both members are mutable because the const accessors fill the cell on first use.
  mutable std::once_flag once_;
  mutable T value_{};
};

// Held outside any switch set, so every set that computes metal_available from its environment
// asks the same probe.
std::atomic<MetalAvailabilityProbe> g_metal_probe{nullptr};
// Does not own the set it points to; null means that the process's own set answers.
std::atomic<const EngineSwitchSet*> g_installed{nullptr};

}  // namespace

// Defined here so that the header needs only the name. std::once_flag can be neither copied nor
// moved, so the whole block is built in place on the heap and stays there.
struct EngineSwitchSet::Cells {
  OnceCell<bool> native_decoder;
  OnceCell<bool> native_decoder_attention;
  OnceCell<bool> native_decoder_logits;
  OnceCell<bool> native_decoder_layer_step;
  OnceCell<bool> native_decoder_live;
  OnceCell<bool> native_decoder_fused_token;
  OnceCell<bool> native_decoder_embedding;
  OnceCell<bool> native_decoder_prebind;
  OnceCell<bool> native_decoder_prewarm;
  OnceCell<bool> native_decoder_ring_cache;
  OnceCell<bool> native_decoder_multi_token;
  OnceCell<bool> native_decoder_chained_multi_token;
  OnceCell<std::int32_t> native_decoder_session_dtype;
  OnceCell<bool> profile_decoder_ops;
  OnceCell<bool> profile_decoder_stage_split;
  OnceCell<bool> clear_cache_each_step;
  OnceCell<MmapWeightsMode> mmap_weights_mode;
  OnceCell<bool> fold_decoder_ada_into_ffn_norm;
  OnceCell<bool> segment_realtime_audio_embeddings;
  OnceCell<bool> gpu_token_q4_embedding;
  OnceCell<bool> gpu_pending_token_cache;
  OnceCell<bool> eval_realtime_audio_embeddings_each_append;
  OnceCell<bool> realtime_incremental_encoder;
  // For the optional cells an empty value is a valid result. The once flag, not the optional,
  // records whether the cell has been computed.
  OnceCell<std::optional<std::uint64_t>> decode_async_eval_interval;
  OnceCell<std::optional<std::uint64_t>> decoder_layer_eval_interval;
  OnceCell<bool> eval_decoder_cache_each_token;
  OnceCell<std::optional<std::uint64_t>> eval_decoder_cache_interval;
  OnceCell<std::optional<std::uint64_t>> speculative_pad_decode_tokens;
  OnceCell<std::optional<std::int32_t>> speculative_pad_token_id_override;
  OnceCell<bool> metal_available;
};

std::string_view mmap_weights_mode_name(MmapWeightsMode mode) {
  switch (mode) {
    case MmapWeightsMode::Off:
      return "disabled";
    case MmapWeightsMode::Auto:
      return "auto_existing";
    case MmapWeightsMode::Force:
      return "force_create";
  }
  // Reached only when mode holds a value outside the three enumerators. The switch has no default
  // label, so compilers that check enum switches can report a newly added mode.
  return "auto_existing";
}

void set_metal_availability_probe(MetalAvailabilityProbe probe) {
  // The release store pairs with the acquire load in metal_available, so a thread that sees the
  // pointer also sees what was written before it was installed.
  g_metal_probe.store(probe, std::memory_order_release);
}

// No variable is read here. The lookup is kept and called later, on the first use of each switch,
// so anything it refers to must live as long as the set.
EngineSwitchSet::EngineSwitchSet(EnvLookup env) : env_(std::move(env)), cells_(std::make_unique<Cells>()) {}

// The values are copied and taken as given, without applying the rules between switches. A set
// fixed with native_decoder_live true and native_decoder false reports exactly that.
EngineSwitchSet::EngineSwitchSet(const EngineSwitchValues& fixed) : fixed_(fixed), cells_(std::make_unique<Cells>()) {}

// Defaulted here, where Cells is complete, because std::unique_ptr needs the full type to delete
// it.
EngineSwitchSet::~EngineSwitchSet() = default;

namespace {

using V = EngineSwitchValues;

// Each accessor answers from the fixed values when there are some, else computes its cell once.
template <class T, class F>
T cell_value(const OnceCell<T>& cell, const std::optional<V>& fixed, T V::*member, F&& compute) {
  // The fixed values are tested inside the cell, so compute, and with it any prerequisite accessor
  // or probe, never runs for a fixed set. The stated return type T makes both branches yield the
  // cell's type.
  return cell.get([&]() -> T { return fixed ? (*fixed).*member : compute(); });
}

// A switch's entry in the switch table, found while compiling.
consteval const parly::common::SwitchSpec& engine_switch(std::string_view name) {
  return parly::common::switch_spec(name, parly::common::SwitchReader::Engine);
}

// A flag by the rule and default its table entry gives.
bool flag(const EnvLookup& env, const parly::common::SwitchSpec& spec) {
  // Nothing is cached at this level: each call asks env again. Values that must stay fixed rely on
  // the cell around the call.
  return parly::common::flag_value(spec, env(spec.name));
}

CountReading count(const EnvLookup& env, const parly::common::SwitchSpec& spec) {
  return env_count(spec.name, env);
}

std::optional<std::uint64_t> positive(const CountReading& reading) {
  // Zero counts as no value, so \"0\" gives nothing and \"5\" gives 5. Callers use this where an
  // interval of zero means off.
  if (auto n = reading.parsed(); n && *n > 0) return n;
  return std::nullopt;
}

}  // namespace

bool EngineSwitchSet::native_decoder() const {
  return cell_value(cells_->native_decoder, fixed_, &V::native_decoder,
                    [&] { return flag(env_, engine_switch("PARLY_VOXPARLY_NATIVE_DECODER")); });
}

bool EngineSwitchSet::native_decoder_attention() const {
  return cell_value(cells_->native_decoder_attention, fixed_, &V::native_decoder_attention, [&] {
    // The only decoder switch that native_decoder turns on rather than gates. When native_decoder
    // is on, the variable here is not read; when it is off, the variable can still enable
    // attention alone.
    return native_decoder() || flag(env_, engine_switch("PARLY_VOXPARLY_NATIVE_DECODER_ATTENTION"));
  });
}

bool EngineSwitchSet::native_decoder_logits() const {
  return cell_value(cells_->native_decoder_logits, fixed_, &V::native_decoder_logits, [&] {
    // The && keeps this off whenever native_decoder is off, whatever its own variable says.
    return native_decoder() && flag(env_, engine_switch("PARLY_VOXPARLY_NATIVE_DECODER_LOGITS"));
  });
}

bool EngineSwitchSet::native_decoder_layer_step() const {
  return cell_value(cells_->native_decoder_layer_step, fixed_, &V::native_decoder_layer_step, [&] {
    return native_decoder() && flag(env_, engine_switch("PARLY_VOXPARLY_NATIVE_DECODER_LAYER_STEP"));
  });
}

bool EngineSwitchSet::native_decoder_live() const {
  return cell_value(cells_->native_decoder_live, fixed_, &V::native_decoder_live, [&] {
    // Both prerequisites already require native_decoder, so it needs no test of its own here. If
    // the layer step is off, this computation reads neither the logits switch nor the live
    // variable.
    return native_decoder_layer_step() && native_decoder_logits() &&
           flag(env_, engine_switch("PARLY_VOXPARLY_NATIVE_DECODER_LIVE"));
  });
}

// Fused token and embedding read the raw word of the multi-token variable, not the multi-token
// switch: a yes there turns them on even while stage-split profiling forbids multi-token runs.
bool EngineSwitchSet::native_decoder_fused_token() const {
  return cell_value(cells_->native_decoder_fused_token, fixed_, &V::native_decoder_fused_token, [&] {
    // The live test comes first, so neither variable can turn this on without the live decoder.
    return native_decoder_live() && (flag(env_, engine_switch("PARLY_VOXPARLY_NATIVE_DECODER_FUSED_TOKEN")) ||
                                     flag(env_, engine_switch("PARLY_VOXPARLY_NATIVE_DECODER_MULTI_TOKEN")));
  });
}

bool EngineSwitchSet::native_decoder_embedding() const {
  return cell_value(cells_->native_decoder_embedding, fixed_, &V::native_decoder_embedding, [&] {
    return native_decoder_live() && (flag(env_, engine_switch("PARLY_VOXPARLY_NATIVE_DECODER_EMBEDDING")) ||
                                     flag(env_, engine_switch("PARLY_VOXPARLY_NATIVE_DECODER_MULTI_TOKEN")));
  });
}

bool EngineSwitchSet::native_decoder_prebind() const {
  return cell_value(cells_->native_decoder_prebind, fixed_, &V::native_decoder_prebind, [&] {
    return native_decoder_live() && flag(env_, engine_switch("PARLY_VOXPARLY_NATIVE_DECODER_PREBIND"));
  });
}

bool EngineSwitchSet::native_decoder_prewarm() const {
  return cell_value(cells_->native_decoder_prewarm, fixed_, &V::native_decoder_prewarm, [&] {
    return native_decoder_live() && flag(env_, engine_switch("PARLY_VOXPARLY_NATIVE_DECODER_PREWARM"));
  });
}

bool EngineSwitchSet::native_decoder_ring_cache() const {
  return cell_value(cells_->native_decoder_ring_cache, fixed_, &V::native_decoder_ring_cache, [&] {
    // The variable disables the ring cache, so its flag is negated: with the live decoder on, a
    // yes gives false and a no gives true.
    return native_decoder_live() && !flag(env_, engine_switch("PARLY_VOXPARLY_NATIVE_DECODER_DISABLE_RING_CACHE"));
  });
}

bool EngineSwitchSet::native_decoder_multi_token() const {
  return cell_value(cells_->native_decoder_multi_token, fixed_, &V::native_decoder_multi_token, [&] {
    // Stage-split profiling is asked last, so its cell is filled from here only when the live
    // decoder is on and multi-token was requested. If it is on, this gives false although the
    // variable says yes.
    return native_decoder_live() && flag(env_, engine_switch("PARLY_VOXPARLY_NATIVE_DECODER_MULTI_TOKEN")) &&
           !profile_decoder_stage_split();
  });
}

bool EngineSwitchSet::native_decoder_chained_multi_token() const {
  return cell_value(cells_->native_decoder_chained_multi_token, fixed_, &V::native_decoder_chained_multi_token, [&] {
    // Builds on the multi-token switch rather than its raw word, so stage-split profiling turns
    // chaining off as well.
    return native_decoder_multi_token() &&
           flag(env_, engine_switch("PARLY_VOXPARLY_NATIVE_DECODER_CHAINED_MULTI_TOKEN"));
  });
}

// The dtype word is taken as it stands (no trimming), with ASCII letters lower-cased.
std::int32_t EngineSwitchSet::native_decoder_session_dtype() const {
  return cell_value(cells_->native_decoder_session_dtype, fixed_, &V::native_decoder_session_dtype, [&] {
    const auto raw = env_(engine_switch("PARLY_VOXPARLY_NATIVE_DECODER_SESSION_DTYPE").name);
    // An unset or non-UTF-8 value gives float16, the same result as an unknown word.
    if (!raw || !parly::common::is_valid_utf8(*raw)) return kSessionDtypeFloat16;
    const std::string word = parly::common::ascii_lower(*raw);
    // \"F32\" is lower-cased and gives float32 (10). \" f32\" keeps its leading space, matches
    // neither word and gives float16 (9).
    return (word == "f32" || word == "float32") ? kSessionDtypeFloat32 : kSessionDtypeFloat16;
  });
}

bool EngineSwitchSet::profile_decoder_ops() const {
  return cell_value(cells_->profile_decoder_ops, fixed_, &V::profile_decoder_ops,
                    [&] { return flag(env_, engine_switch("PARLY_VOXPARLY_PROFILE_DECODER_OPS")); });
}

bool EngineSwitchSet::profile_decoder_stage_split() const {
  return cell_value(cells_->profile_decoder_stage_split, fixed_, &V::profile_decoder_stage_split, [&] {
    // Stage split has no effect by itself: with profile_decoder_ops off its variable is not even
    // read.
    return profile_decoder_ops() && flag(env_, engine_switch("PARLY_VOXPARLY_PROFILE_DECODER_STAGE_SPLIT"));
  });
}

bool EngineSwitchSet::clear_cache_each_step() const {
  return cell_value(cells_->clear_cache_each_step, fixed_, &V::clear_cache_each_step,
                    [&] { return flag(env_, engine_switch("PARLY_VOXPARLY_CLEAR_CACHE_EACH_STEP")); });
}

MmapWeightsMode EngineSwitchSet::mmap_weights_mode() const {
  return cell_value(cells_->mmap_weights_mode, fixed_, &V::mmap_weights_mode, [&] {
    // Uses env_flag_value instead of flag because three outcomes are needed: no usable word, yes
    // and no. A plain bool could not tell Auto from Off.
    const auto word = env_flag_value(engine_switch("PARLY_VOXPARLY_MMAP_WEIGHTS").name, env_);
    if (!word) return MmapWeightsMode::Auto;
    return *word ? MmapWeightsMode::Force : MmapWeightsMode::Off;
  });
}

bool EngineSwitchSet::fold_decoder_ada_into_ffn_norm() const {
  return cell_value(cells_->fold_decoder_ada_into_ffn_norm, fixed_, &V::fold_decoder_ada_into_ffn_norm,
                    [&] { return flag(env_, engine_switch("PARLY_VOXPARLY_FOLD_DECODER_ADA_INTO_FFN_NORM")); });
}

bool EngineSwitchSet::segment_realtime_audio_embeddings() const {
  return cell_value(cells_->segment_realtime_audio_embeddings, fixed_, &V::segment_realtime_audio_embeddings,
                    [&] { return flag(env_, engine_switch("PARLY_VOXPARLY_SEGMENT_REALTIME_AUDIO_EMBEDDINGS")); });
}

bool EngineSwitchSet::gpu_token_q4_embedding() const {
  return cell_value(cells_->gpu_token_q4_embedding, fixed_, &V::gpu_token_q4_embedding,
                    [&] { return flag(env_, engine_switch("PARLY_VOXPARLY_GPU_TOKEN_Q4_EMBEDDING")); });
}

bool EngineSwitchSet::gpu_pending_token_cache() const {
  return cell_value(cells_->gpu_pending_token_cache, fixed_, &V::gpu_pending_token_cache,
                    [&] { return flag(env_, engine_switch("PARLY_VOXPARLY_GPU_PENDING_TOKEN_CACHE")); });
}

bool EngineSwitchSet::eval_realtime_audio_embeddings_each_append() const {
  return cell_value(
      cells_->eval_realtime_audio_embeddings_each_append, fixed_, &V::eval_realtime_audio_embeddings_each_append,
      [&] { return flag(env_, engine_switch("PARLY_VOXPARLY_EVAL_REALTIME_AUDIO_EMBEDDINGS_EACH_APPEND")); });
}

bool EngineSwitchSet::realtime_incremental_encoder() const {
  // Negated because the variable is a disable switch while the stored value says whether the
  // encoder is on.
  return cell_value(cells_->realtime_incremental_encoder, fixed_, &V::realtime_incremental_encoder,
                    [&] { return !flag(env_, engine_switch("PARLY_VOXPARLY_DISABLE_REALTIME_INCREMENTAL_ENCODER")); });
}

std::optional<std::uint64_t> EngineSwitchSet::decode_async_eval_interval() const {
  return cell_value(cells_->decode_async_eval_interval, fixed_, &V::decode_async_eval_interval,
                    [&]() -> std::optional<std::uint64_t> {
                      const auto n = count(env_, engine_switch("PARLY_VOXPARLY_DECODE_ASYNC_EVAL_INTERVAL")).parsed();
                      // Unset and unparsable text both take the default of 3, while an explicit 0
                      // turns the interval off. So \"abc\" gives 3, \"0\" gives nothing and \"8\"
                      // gives 8.
                      if (!n) return 3;
                      if (*n == 0) return std::nullopt;
                      return n;
                    });
}

std::optional<std::uint64_t> EngineSwitchSet::decoder_layer_eval_interval() const {
  // Has no built-in default: unset, unparsable and 0 all leave the interval empty.
  return cell_value(cells_->decoder_layer_eval_interval, fixed_, &V::decoder_layer_eval_interval,
                    [&] { return positive(count(env_, engine_switch("PARLY_VOXPARLY_DECODER_LAYER_EVAL_INTERVAL"))); });
}

bool EngineSwitchSet::eval_decoder_cache_each_token() const {
  return cell_value(cells_->eval_decoder_cache_each_token, fixed_, &V::eval_decoder_cache_each_token,
                    [&] { return flag(env_, engine_switch("PARLY_VOXPARLY_EVAL_DECODER_CACHE_EACH_TOKEN")); });
}

std::optional<std::uint64_t> EngineSwitchSet::eval_decoder_cache_interval() const {
  return cell_value(cells_->eval_decoder_cache_interval, fixed_, &V::eval_decoder_cache_interval,
                    [&]() -> std::optional<std::uint64_t> {
                      // A positive interval wins over the each-token switch, which is then not
                      // asked. With the interval at \"4\" the result is 4 even if each-token is
                      // on.
                      if (auto n = positive(count(env_, engine_switch("PARLY_VOXPARLY_EVAL_DECODER_CACHE_INTERVAL"))))
                        return n;
                      // Evaluating at each token is expressed as an interval of 1. An interval of
                      // \"0\" therefore does not cancel the each-token switch: with both given,
                      // the result is 1.
                      if (eval_decoder_cache_each_token()) return 1;
                      return std::nullopt;
                    });
}

std::optional<std::uint64_t> EngineSwitchSet::speculative_pad_decode_tokens() const {
  return cell_value(cells_->speculative_pad_decode_tokens, fixed_, &V::speculative_pad_decode_tokens,
                    [&]() -> std::optional<std::uint64_t> {
                      const CountReading reading = count(env_, engine_switch("PARLY_VOXPARLY_SPEC_PAD_DECODE_TOKENS"));
                      // The state is checked before the number because unset and unparsable differ
                      // here, unlike in decode_async_eval_interval: unset gives 16, while \"abc\"
                      // turns the feature off. A non-UTF-8 value yields the same empty reading as
                      // unset, so it also gives 16.
                      if (reading.state == CountReading::State::Unset) return 16;
                      // The smallest accepted count is 2, so \"2\" gives 2 and \"1\" falls through
                      // to off.
                      if (auto n = reading.parsed(); n && *n >= 2) return n;
                      return std::nullopt;  // empty, 0, 1 or unparsable: speculative pads off
                    });
}

std::optional<std::int32_t> EngineSwitchSet::speculative_pad_token_id_override() const {
  return cell_value(cells_->speculative_pad_token_id_override, fixed_, &V::speculative_pad_token_id_override, [&] {
    const auto raw = env_(engine_switch("PARLY_VOXPARLY_SPEC_PAD_TOKEN_ID").name);
    // The type is spelled out because the lambda's return type is deduced, and it must match what
    // parse_token_id returns.
    if (!raw) return std::optional<std::int32_t>();
    return parse_token_id(std::string_view(*raw));
  });
}

bool EngineSwitchSet::metal_available() const {
  return cell_value(cells_->metal_available, fixed_, &V::metal_available, [&] {
    // The answer is kept in the cell, so a probe installed after this set was first asked does not
    // change its result. Install the probe before anything calls this or values().
    const MetalAvailabilityProbe probe = g_metal_probe.load(std::memory_order_acquire);
    return probe != nullptr && probe();
  });
}

bool EngineSwitchSet::native_decoder_plan_wanted() const {
  // Computed from the cells on each call and not stored. In a set read from the environment all
  // five operands need the live decoder, so the result is false without it.
  return native_decoder_prebind() || native_decoder_fused_token() || native_decoder_embedding() ||
         native_decoder_multi_token() || native_decoder_prewarm();
}

EngineSwitchValues EngineSwitchSet::values() const {
  // Calls every accessor, which fixes all the switches of this set from here on. A new switch
  // needs a line here too, or the snapshot silently reports the struct's default for it.
  EngineSwitchValues v;
  v.native_decoder = native_decoder();
  v.native_decoder_attention = native_decoder_attention();
  v.native_decoder_logits = native_decoder_logits();
  v.native_decoder_layer_step = native_decoder_layer_step();
  v.native_decoder_live = native_decoder_live();
  v.native_decoder_fused_token = native_decoder_fused_token();
  v.native_decoder_embedding = native_decoder_embedding();
  v.native_decoder_prebind = native_decoder_prebind();
  v.native_decoder_prewarm = native_decoder_prewarm();
  v.native_decoder_ring_cache = native_decoder_ring_cache();
  v.native_decoder_multi_token = native_decoder_multi_token();
  v.native_decoder_chained_multi_token = native_decoder_chained_multi_token();
  v.native_decoder_session_dtype = native_decoder_session_dtype();
  v.profile_decoder_ops = profile_decoder_ops();
  v.profile_decoder_stage_split = profile_decoder_stage_split();
  v.clear_cache_each_step = clear_cache_each_step();
  v.mmap_weights_mode = mmap_weights_mode();
  v.fold_decoder_ada_into_ffn_norm = fold_decoder_ada_into_ffn_norm();
  v.segment_realtime_audio_embeddings = segment_realtime_audio_embeddings();
  v.gpu_token_q4_embedding = gpu_token_q4_embedding();
  v.gpu_pending_token_cache = gpu_pending_token_cache();
  v.eval_realtime_audio_embeddings_each_append = eval_realtime_audio_embeddings_each_append();
  v.realtime_incremental_encoder = realtime_incremental_encoder();
  v.decode_async_eval_interval = decode_async_eval_interval();
  v.decoder_layer_eval_interval = decoder_layer_eval_interval();
  v.eval_decoder_cache_each_token = eval_decoder_cache_each_token();
  v.eval_decoder_cache_interval = eval_decoder_cache_interval();
  v.speculative_pad_decode_tokens = speculative_pad_decode_tokens();
  v.speculative_pad_token_id_override = speculative_pad_token_id_override();
  // May run the installed probe, if this set has not asked it before.
  v.metal_available = metal_available();
  return v;
}

const EngineSwitchSet& engine_switches() {
  // A reference to an installed set is valid only while its ScopedEngineSwitches lives, so callers
  // should not keep it beyond that.
  if (const EngineSwitchSet* installed = g_installed.load(std::memory_order_acquire)) {
    return *installed;
  }
  // Built on the first call that finds no installed set, with thread-safe initialisation. A scoped
  // set only hides it: switches already computed here keep their values when the scope ends.
  static const EngineSwitchSet process_set;
  return process_set;
}

// set_ is declared before previous_, so the new set exists before exchange publishes it. The
// exchange swaps in the new pointer and returns the old one in a single step, which also lets
// scopes nest.
ScopedEngineSwitches::ScopedEngineSwitches(EnvLookup env)
    : set_(std::make_unique<EngineSwitchSet>(std::move(env))),
      previous_(g_installed.exchange(set_.get(), std::memory_order_acq_rel)) {}

ScopedEngineSwitches::ScopedEngineSwitches(const EngineSwitchValues& fixed)
    : set_(std::make_unique<EngineSwitchSet>(fixed)),
      previous_(g_installed.exchange(set_.get(), std::memory_order_acq_rel)) {}

// Scopes must end in the reverse order of their creation, since each puts back the pointer it
// found. The body runs before set_ is destroyed, so the global pointer has left this set by the
// time it is freed.
ScopedEngineSwitches::~ScopedEngineSwitches() {
  g_installed.store(previous_, std::memory_order_release);
}

MmapWeightsMode mmap_weights_mode() {
  // Goes through engine_switches(), so an installed set decides this answer too.
  return engine_switches().mmap_weights_mode();
}

std::optional<std::int32_t> speculative_pad_token_id_override() {
  return engine_switches().speculative_pad_token_id_override();
}

// ---- Per-call values ---------------------------------------------------------------------

std::optional<std::uint64_t> mlx_cache_limit_mb(const EnvLookup& env) {
  // From here on each function uses only the lookup it is given. Installing a scoped switch set
  // does not affect them, so a test has to pass its own env.
  const auto n = count(env, engine_switch("PARLY_VOXPARLY_CACHE_LIMIT_MB")).parsed();
  if (!n) return 128;
  if (*n == 0) return std::nullopt;
  return n;
}

std::uint64_t encoder_sliding_window(std::optional<std::uint64_t> model_window, const EnvLookup& env) {
  constexpr std::uint64_t kDefaultWindow = 240;
  if (auto n = count(env, engine_switch("PARLY_MLX_ENCODER_SLIDING_WINDOW_TOKENS")).parsed()) {
    // An explicit value overrides the model's window and is not capped at the default: \"1000\"
    // gives 1000, and \"0\" is raised to 1.
    return std::max<std::uint64_t>(*n, 1);
  }
  // The model can only narrow the default: a window of 100 gives 100 and one of 500 gives 240. A
  // model window of 0 passes this line and is raised to 1 by the next.
  const std::uint64_t window = (model_window && *model_window < kDefaultWindow) ? *model_window : kDefaultWindow;
  return std::max<std::uint64_t>(window, 1);
}

std::uint64_t realtime_encoder_window_frames(const EnvLookup& env) {
  const auto n = count(env, engine_switch("PARLY_VOXPARLY_REALTIME_ENCODER_WINDOW_FRAMES")).parsed();
  // A value below 32 is replaced by the default, not raised to the minimum: \"31\" gives 96, while
  // \"32\" gives 32.
  if (!n || *n < 32) return 96;
  return *n;
}

bool log_token_histogram(const EnvLookup& env) {
  return flag(env, engine_switch("PARLY_VOXPARLY_LOG_TOKEN_HISTOGRAM"));
}

std::optional<std::filesystem::path> token_histogram_file(const EnvLookup& env) {
  const auto raw = env(engine_switch("PARLY_VOXPARLY_TOKEN_HISTOGRAM_FILE").name);
  if (!raw || !parly::common::is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view trimmed = parly::common::trim_whitespace(*raw);
  if (trimmed.empty()) return std::nullopt;
  // trimmed is a view into raw, so its text is copied into a string for the path to use after raw
  // is gone.
  return std::filesystem::path(std::string(trimmed));
}

bool speculative_trace(const EnvLookup& env) {
  return flag(env, engine_switch("PARLY_VOXPARLY_SPEC_TRACE"));
}

bool speculative_eval_after_trim(const EnvLookup& env) {
  return flag(env, engine_switch("PARLY_VOXPARLY_SPEC_EVAL_AFTER_TRIM"));
}

bool speculative_dry_run(const EnvLookup& env) {
  return flag(env, engine_switch("PARLY_VOXPARLY_SPEC_DRY_RUN"));
}

}  // namespace voxparly::switches
