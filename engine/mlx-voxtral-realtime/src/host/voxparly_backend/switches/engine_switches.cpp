// Once-computed switch cells and per-call readers. Each cell is a std::call_once guarded value;
// a fixed set answers from its values without reading anything.

#include "voxparly_backend/switches/engine_switches.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "common/utf8.h"

namespace voxparly_backend::switches {
namespace {

// Holds one lazily computed value. Concurrent first callers wait until one of them has stored it,
// and later calls just read it. If compute throws, call_once leaves the flag unset and the next
// get() tries again. The members are mutable so that const accessors can fill the cell.
template <class T>
class OnceCell {
  public:
    template <class F>
    T get(F&& compute) const {
        // compute may call get() on other cells but must never come back to this one, since
        // call_once on the same flag would then wait for itself. Dependencies between switches
        // therefore have to stay free of cycles.
        std::call_once(once_, [&] { value_ = compute(); });
        return value_;
    }

  private:
    mutable std::once_flag once_;
    mutable T value_{};
};

// Null until a probe is set, and metal_available() then answers false.
std::atomic<MetalAvailabilityProbe> g_metal_probe{nullptr};
// Does not own the set it points to. The ScopedEngineSwitches that stored it does, and null means
// the process-wide set answers.
std::atomic<const EngineSwitchSet*> g_installed{nullptr};

// Shared by the variables read here except PARLY_MLX_ENCODER_SLIDING_WINDOW_TOKENS, which
// encoder_sliding_window() spells out in full.
constexpr std::string_view kPrefix = "PARLY_VOXPARLY_";

}  // namespace

// Creating the cells computes nothing; each is filled by the first call of its accessor.
// native_decoder_plan_wanted() and values() have no cell because they only combine cached answers.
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
    // Reached only by a value outside the enumerators, which is then named like Auto.
    return "auto_existing";
}

// Has to run before the first metal_available() call on a set. That answer is cached, so a probe
// installed afterwards is not seen by a set that has already answered. The release store pairs
// with the acquire load there.
void set_metal_availability_probe(MetalAvailabilityProbe probe) {
    g_metal_probe.store(probe, std::memory_order_release);
}

// Only stores the lookup. Each variable is read when its accessor is first called, so two switches
// of one set may see the environment at different moments.
EngineSwitchSet::EngineSwitchSet(EnvLookup env)
    : env_(std::move(env)), cells_(std::make_unique<Cells>()) {}

// With fixed_ present, the compute functions never run, so neither env_ nor the Metal probe is
// consulted.
EngineSwitchSet::EngineSwitchSet(const EngineSwitchValues& fixed)
    : fixed_(fixed), cells_(std::make_unique<Cells>()) {}

// Defaulted in this file because destroying the unique_ptr needs the complete Cells type, which is
// defined above.
EngineSwitchSet::~EngineSwitchSet() = default;

namespace {

using V = EngineSwitchValues;

// Each accessor answers from the fixed values when there are some, else computes its cell once.
template <class T, class F>
T cell_value(const OnceCell<T>& cell, const std::optional<V>& fixed, T V::*member, F&& compute) {
    // Fixed values are returned as given, without applying the dependencies between switches. A
    // fixed set with native_decoder_live true and native_decoder false keeps both. The explicit
    // return type lets both branches convert to T.
    return cell.get([&]() -> T { return fixed ? (*fixed).*member : compute(); });
}

// Reads the variable PARLY_VOXPARLY_<suffix> as a flag: true only for a yes-word.
bool own_word(const EnvLookup& env, std::string_view suffix) {
    // Comparing the optional with true maps both "no value" and a no-word to false, so these
    // switches are off by default.
    return env_flag_value(std::string(kPrefix) + std::string(suffix), env) == true;
}

// For switches whose default is not simply off: four callers below pass true and one passes false.
bool own_word_or(const EnvLookup& env, std::string_view suffix, bool fallback) {
    return env_flag_or_default(std::string(kPrefix) + std::string(suffix), fallback, env);
}

// Returns the whole reading rather than a number, because speculative_pad_decode_tokens() has to
// tell an unset variable from an unparsable one.
CountReading own_count(const EnvLookup& env, std::string_view suffix) {
    return env_count(std::string(kPrefix) + std::string(suffix), env);
}

// Folds unset, unparsable and 0 into "no value"; 5 stays 5.
std::optional<std::uint64_t> positive(const CountReading& reading) {
    if (auto n = reading.parsed(); n && *n > 0) return n;
    return std::nullopt;
}

}  // namespace

// Root of the native decoder switches. Without it the others are false, apart from attention,
// which can be turned on alone, and the session dtype, which does not depend on it.
bool EngineSwitchSet::native_decoder() const {
    return cell_value(cells_->native_decoder, fixed_, &V::native_decoder,
                      [&] { return own_word(env_, "NATIVE_DECODER"); });
}

// Implied by the main switch, so its own variable matters only while native_decoder() is false.
bool EngineSwitchSet::native_decoder_attention() const {
    return cell_value(cells_->native_decoder_attention, fixed_, &V::native_decoder_attention, [&] {
        return native_decoder() || own_word(env_, "NATIVE_DECODER_ATTENTION");
    });
}

bool EngineSwitchSet::native_decoder_logits() const {
    return cell_value(cells_->native_decoder_logits, fixed_, &V::native_decoder_logits,
                      [&] { return native_decoder() && own_word(env_, "NATIVE_DECODER_LOGITS"); });
}

bool EngineSwitchSet::native_decoder_layer_step() const {
    return cell_value(
        cells_->native_decoder_layer_step, fixed_, &V::native_decoder_layer_step,
        [&] { return native_decoder() && own_word(env_, "NATIVE_DECODER_LAYER_STEP"); });
}

// Takes four yes-words in all: NATIVE_DECODER, NATIVE_DECODER_LAYER_STEP, NATIVE_DECODER_LOGITS
// and NATIVE_DECODER_LIVE. If one is missing, everything that builds on the live switch is off
// too.
bool EngineSwitchSet::native_decoder_live() const {
    return cell_value(cells_->native_decoder_live, fixed_, &V::native_decoder_live, [&] {
        return native_decoder_layer_step() && native_decoder_logits() &&
               own_word(env_, "NATIVE_DECODER_LIVE");
    });
}

// Fused token and embedding read the raw word of the multi-token variable, not the multi-token
// switch: a yes there turns them on even while stage-split profiling forbids multi-token runs.
bool EngineSwitchSet::native_decoder_fused_token() const {
    return cell_value(
        cells_->native_decoder_fused_token, fixed_, &V::native_decoder_fused_token, [&] {
            return native_decoder_live() && (own_word(env_, "NATIVE_DECODER_FUSED_TOKEN") ||
                                             own_word(env_, "NATIVE_DECODER_MULTI_TOKEN"));
        });
}

// Follows the same pattern as the fused token: in live mode, a yes for NATIVE_DECODER_MULTI_TOKEN
// is enough even if NATIVE_DECODER_EMBEDDING is unset.
bool EngineSwitchSet::native_decoder_embedding() const {
    return cell_value(cells_->native_decoder_embedding, fixed_, &V::native_decoder_embedding, [&] {
        return native_decoder_live() && (own_word(env_, "NATIVE_DECODER_EMBEDDING") ||
                                         own_word(env_, "NATIVE_DECODER_MULTI_TOKEN"));
    });
}

bool EngineSwitchSet::native_decoder_prebind() const {
    return cell_value(cells_->native_decoder_prebind, fixed_, &V::native_decoder_prebind, [&] {
        return native_decoder_live() && own_word(env_, "NATIVE_DECODER_PREBIND");
    });
}

bool EngineSwitchSet::native_decoder_prewarm() const {
    return cell_value(cells_->native_decoder_prewarm, fixed_, &V::native_decoder_prewarm, [&] {
        return native_decoder_live() && own_word(env_, "NATIVE_DECODER_PREWARM");
    });
}

// An opt-out: on whenever the live switch is on, unless the variable that disables it holds a
// yes-word.
bool EngineSwitchSet::native_decoder_ring_cache() const {
    return cell_value(
        cells_->native_decoder_ring_cache, fixed_, &V::native_decoder_ring_cache, [&] {
            return native_decoder_live() && !own_word(env_, "NATIVE_DECODER_DISABLE_RING_CACHE");
        });
}

bool EngineSwitchSet::native_decoder_multi_token() const {
    return cell_value(
        cells_->native_decoder_multi_token, fixed_, &V::native_decoder_multi_token, [&] {
            // The own word is needed but does not suffice. With stage-split profiling active this
            // is false, and the chained switch below falls with it.
            return native_decoder_live() && own_word(env_, "NATIVE_DECODER_MULTI_TOKEN") &&
                   !profile_decoder_stage_split();
        });
}

bool EngineSwitchSet::native_decoder_chained_multi_token() const {
    return cell_value(cells_->native_decoder_chained_multi_token, fixed_,
                      &V::native_decoder_chained_multi_token, [&] {
                          return native_decoder_multi_token() &&
                                 own_word(env_, "NATIVE_DECODER_CHAINED_MULTI_TOKEN");
                      });
}

// The dtype word is taken as it stands (no trimming), with ASCII letters lower-cased.
std::int32_t EngineSwitchSet::native_decoder_session_dtype() const {
    return cell_value(
        cells_->native_decoder_session_dtype, fixed_, &V::native_decoder_session_dtype, [&] {
            const auto raw = env_(std::string(kPrefix) + "NATIVE_DECODER_SESSION_DTYPE");
            // An unset variable and bytes that are not valid UTF-8 both select float16, as does
            // any word not recognised below.
            if (!raw || !parly::common::is_valid_utf8(*raw)) return kSessionDtypeFloat16;
            std::string word = *raw;
            // Lower-casing by hand leaves non-ASCII bytes alone and does not depend on the locale.
            // "Float32" becomes "float32" and matches, while " f32" with its leading space does
            // not.
            for (char& c : word) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            return (word == "f32" || word == "float32") ? kSessionDtypeFloat32
                                                        : kSessionDtypeFloat16;
        });
}

bool EngineSwitchSet::profile_decoder_ops() const {
    return cell_value(cells_->profile_decoder_ops, fixed_, &V::profile_decoder_ops,
                      [&] { return own_word(env_, "PROFILE_DECODER_OPS"); });
}

// Effective only together with PROFILE_DECODER_OPS. A yes for the split alone leaves this false
// and so does not block multi-token runs.
bool EngineSwitchSet::profile_decoder_stage_split() const {
    return cell_value(
        cells_->profile_decoder_stage_split, fixed_, &V::profile_decoder_stage_split,
        [&] { return profile_decoder_ops() && own_word(env_, "PROFILE_DECODER_STAGE_SPLIT"); });
}

bool EngineSwitchSet::clear_cache_each_step() const {
    return cell_value(cells_->clear_cache_each_step, fixed_, &V::clear_cache_each_step,
                      [&] { return own_word(env_, "CLEAR_CACHE_EACH_STEP"); });
}

// Needs the three-way flag reading that own_word() would flatten: no value gives Auto, a yes-word
// Force and a no-word Off.
MmapWeightsMode EngineSwitchSet::mmap_weights_mode() const {
    return cell_value(cells_->mmap_weights_mode, fixed_, &V::mmap_weights_mode, [&] {
        const auto word = env_flag_value(std::string(kPrefix) + "MMAP_WEIGHTS", env_);
        if (!word) return MmapWeightsMode::Auto;
        return *word ? MmapWeightsMode::Force : MmapWeightsMode::Off;
    });
}

bool EngineSwitchSet::fold_decoder_ada_into_ffn_norm() const {
    return cell_value(cells_->fold_decoder_ada_into_ffn_norm, fixed_,
                      &V::fold_decoder_ada_into_ffn_norm,
                      [&] { return own_word_or(env_, "FOLD_DECODER_ADA_INTO_FFN_NORM", true); });
}

bool EngineSwitchSet::segment_realtime_audio_embeddings() const {
    return cell_value(cells_->segment_realtime_audio_embeddings, fixed_,
                      &V::segment_realtime_audio_embeddings,
                      [&] { return own_word_or(env_, "SEGMENT_REALTIME_AUDIO_EMBEDDINGS", true); });
}

bool EngineSwitchSet::gpu_token_q4_embedding() const {
    return cell_value(cells_->gpu_token_q4_embedding, fixed_, &V::gpu_token_q4_embedding,
                      [&] { return own_word_or(env_, "GPU_TOKEN_Q4_EMBEDDING", true); });
}

bool EngineSwitchSet::gpu_pending_token_cache() const {
    return cell_value(cells_->gpu_pending_token_cache, fixed_, &V::gpu_pending_token_cache,
                      [&] { return own_word_or(env_, "GPU_PENDING_TOKEN_CACHE", true); });
}

bool EngineSwitchSet::eval_realtime_audio_embeddings_each_append() const {
    return cell_value(
        cells_->eval_realtime_audio_embeddings_each_append, fixed_,
        &V::eval_realtime_audio_embeddings_each_append,
        [&] { return own_word_or(env_, "EVAL_REALTIME_AUDIO_EMBEDDINGS_EACH_APPEND", false); });
}

// The variable disables the feature, so the encoder is incremental unless a yes-word is found.
bool EngineSwitchSet::realtime_incremental_encoder() const {
    return cell_value(cells_->realtime_incremental_encoder, fixed_,
                      &V::realtime_incremental_encoder,
                      [&] { return !own_word(env_, "DISABLE_REALTIME_INCREMENTAL_ENCODER"); });
}

std::optional<std::uint64_t> EngineSwitchSet::decode_async_eval_interval() const {
    return cell_value(cells_->decode_async_eval_interval, fixed_, &V::decode_async_eval_interval,
                      [&]() -> std::optional<std::uint64_t> {
                          // parsed() is empty for both unset and unparsable text, and both get the
                          // default of 3. An explicit 0 turns the interval off, and 8 gives 8.
                          const auto n = own_count(env_, "DECODE_ASYNC_EVAL_INTERVAL").parsed();
                          if (!n) return 3;
                          if (*n == 0) return std::nullopt;
                          return n;
                      });
}

// Unlike the async interval above, this has no default: without a positive number there is none.
std::optional<std::uint64_t> EngineSwitchSet::decoder_layer_eval_interval() const {
    return cell_value(cells_->decoder_layer_eval_interval, fixed_, &V::decoder_layer_eval_interval,
                      [&] { return positive(own_count(env_, "DECODER_LAYER_EVAL_INTERVAL")); });
}

// Goes through env_exact_flag instead of the word reader used by the other flags, so do not assume
// that it accepts the same spellings.
bool EngineSwitchSet::eval_decoder_cache_each_token() const {
    return cell_value(
        cells_->eval_decoder_cache_each_token, fixed_, &V::eval_decoder_cache_each_token, [&] {
            return env_exact_flag(std::string(kPrefix) + "EVAL_DECODER_CACHE_EACH_TOKEN", env_);
        });
}

std::optional<std::uint64_t> EngineSwitchSet::eval_decoder_cache_interval() const {
    return cell_value(cells_->eval_decoder_cache_interval, fixed_, &V::eval_decoder_cache_interval,
                      [&]() -> std::optional<std::uint64_t> {
                          // A positive interval wins over the each-token flag. With the flag on,
                          // an interval of 4 gives 4 and an interval of 0 gives 1; with the flag
                          // off, 0 gives no value.
                          if (auto n = positive(own_count(env_, "EVAL_DECODER_CACHE_INTERVAL")))
                              return n;
                          if (eval_decoder_cache_each_token()) return 1;
                          return std::nullopt;
                      });
}

std::optional<std::uint64_t> EngineSwitchSet::speculative_pad_decode_tokens() const {
    return cell_value(cells_->speculative_pad_decode_tokens, fixed_,
                      &V::speculative_pad_decode_tokens, [&]() -> std::optional<std::uint64_t> {
                          const CountReading reading = own_count(env_, "SPEC_PAD_DECODE_TOKENS");
                          // Only a truly unset variable gets the default of 16. Unparsable text
                          // turns the feature off here, whereas decode_async_eval_interval() would
                          // fall back to its default.
                          if (reading.state == CountReading::State::Unset) return 16;
                          if (auto n = reading.parsed(); n && *n >= 2) return n;
                          return std::nullopt;  // empty, 0, 1 or unparsable: speculative pads off
                      });
}

std::optional<std::int32_t> EngineSwitchSet::speculative_pad_token_id_override() const {
    return cell_value(cells_->speculative_pad_token_id_override, fixed_,
                      &V::speculative_pad_token_id_override, [&] {
                          const auto raw = env_(std::string(kPrefix) + "SPEC_PAD_TOKEN_ID");
                          // The type is spelled out because a lambda without a declared return
                          // type needs the same type from each return statement, here the one
                          // parse_token_id gives.
                          if (!raw) return std::optional<std::int32_t>();
                          return parse_token_id(std::string_view(*raw));
                      });
}

bool EngineSwitchSet::metal_available() const {
    return cell_value(cells_->metal_available, fixed_, &V::metal_available, [&] {
        // Loaded once into a local so that the null check and the call use the same pointer, even
        // if another thread sets a new probe in between.
        const MetalAvailabilityProbe probe = g_metal_probe.load(std::memory_order_acquire);
        return probe != nullptr && probe();
    });
}

// Stops at the first true switch, so the cells after it may stay uncomputed. The ring cache and
// the chained mode are not asked: the first does not call for a plan by itself, and the second
// implies multi-token.
bool EngineSwitchSet::native_decoder_plan_wanted() const {
    return native_decoder_prebind() || native_decoder_fused_token() || native_decoder_embedding() ||
           native_decoder_multi_token() || native_decoder_prewarm();
}

// Forces every cell, so the variables not read so far are read now. A fixed set built from the
// result gives the same answers. A new switch has to be copied here too, or the snapshot keeps
// that field's initial value.
EngineSwitchValues EngineSwitchSet::values() const {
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
    v.metal_available = metal_available();
    return v;
}

// An installed set takes precedence over the process-wide one. A reference obtained while a scope
// is active must not be kept beyond that scope, since the scope owns the set.
const EngineSwitchSet& engine_switches() {
    if (const EngineSwitchSet* installed = g_installed.load(std::memory_order_acquire)) {
        return *installed;
    }
    // Built on the first call that finds nothing installed; the language makes that initialisation
    // thread-safe. Its cells last as long as the process, so changing a variable after its switch
    // was read has no effect on it.
    static const EngineSwitchSet process_set;
    return process_set;
}

// The initialiser of previous_ publishes set_.get(), so set_ must be built first. Members are
// initialised in the order of their declaration, not of this list, so the class has to declare
// set_ before previous_.
ScopedEngineSwitches::ScopedEngineSwitches(EnvLookup env)
    : set_(std::make_unique<EngineSwitchSet>(std::move(env))),
      previous_(g_installed.exchange(set_.get(), std::memory_order_acq_rel)) {}

// Nesting works because each scope remembers the set it displaced, or null if there was none.
ScopedEngineSwitches::ScopedEngineSwitches(const EngineSwitchValues& fixed)
    : set_(std::make_unique<EngineSwitchSet>(fixed)),
      previous_(g_installed.exchange(set_.get(), std::memory_order_acq_rel)) {}

// The body runs before set_ is destroyed, so the global pointer has moved away by the time the set
// goes. Scopes must end in reverse order of creation: ending an outer one first would let the
// inner one later restore a pointer to a destroyed set.
ScopedEngineSwitches::~ScopedEngineSwitches() {
    g_installed.store(previous_, std::memory_order_release);
}

// Asks for the current set at each call, so it follows a scope that is installed or ended in
// between.
MmapWeightsMode mmap_weights_mode() {
    return engine_switches().mmap_weights_mode();
}

std::optional<std::int32_t> speculative_pad_token_id_override() {
    return engine_switches().speculative_pad_token_id_override();
}

// ---- Per-call values ---------------------------------------------------------------------

std::optional<std::uint64_t> mlx_cache_limit_mb(const EnvLookup& env) {
    // Unset or unparsable gives 128, 0 gives no value, and 512 gives 512. Like the other readers
    // in this section, it consults env at each call and caches nothing.
    const auto n = own_count(env, "CACHE_LIMIT_MB").parsed();
    if (!n) return 128;
    if (*n == 0) return std::nullopt;
    return n;
}

std::uint64_t encoder_sliding_window(std::optional<std::uint64_t> model_window,
                                     const EnvLookup& env) {
    constexpr std::uint64_t kDefaultWindow = 240;
    // The variable overrides the model and is not capped at the default: 500 gives 500. A 0 is
    // raised to 1, so the window is never empty.
    if (auto n = env_count("PARLY_MLX_ENCODER_SLIDING_WINDOW_TOKENS", env).parsed()) {
        return std::max<std::uint64_t>(*n, 1);
    }
    // The model can only narrow the default: 100 gives 100, while 750 or no model value gives 240.
    // A model value of 0 ends up as 1 through the final max.
    const std::uint64_t window =
        (model_window && *model_window < kDefaultWindow) ? *model_window : kDefaultWindow;
    return std::max<std::uint64_t>(window, 1);
}

std::uint64_t realtime_encoder_window_frames(const EnvLookup& env) {
    const auto n = own_count(env, "REALTIME_ENCODER_WINDOW_FRAMES").parsed();
    // Numbers that are too small fall back to the default instead of being raised to the minimum:
    // 31 gives 96, while 32 gives 32.
    if (!n || *n < 32) return 96;
    return *n;
}

bool log_token_histogram(const EnvLookup& env) {
    return own_word(env, "LOG_TOKEN_HISTOGRAM");
}

std::optional<std::filesystem::path> token_histogram_file(const EnvLookup& env) {
    const auto raw = env(std::string(kPrefix) + "TOKEN_HISTOGRAM_FILE");
    // Text that is not valid UTF-8 counts as unset, and so does a value that is blank after
    // trimming, so a returned path is never empty.
    if (!raw || !parly::common::is_valid_utf8(*raw)) return std::nullopt;
    const std::string_view trimmed = parly::common::trim_whitespace(*raw);
    if (trimmed.empty()) return std::nullopt;
    return std::filesystem::path(std::string(trimmed));
}

bool speculative_trace(const EnvLookup& env) {
    return own_word(env, "SPEC_TRACE");
}

bool speculative_eval_after_trim(const EnvLookup& env) {
    return own_word(env, "SPEC_EVAL_AFTER_TRIM");
}

// Reads its own word alone; whether speculative_pad_decode_tokens() has a value plays no part in
// the answer.
bool speculative_dry_run(const EnvLookup& env) {
    return own_word(env, "SPEC_DRY_RUN");
}

}  // namespace voxparly_backend::switches
