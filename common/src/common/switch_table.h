// Every PARLY_* environment switch of the server and the engine in one table: its name, type,
// default, the rule its value is read by, whether it is read once per process or on every call,
// and a line on what it does. Readers name their switch by its table entry (a missing name does
// not compile) and take the boolean rule and default from it; docs/switches.md lists the same
// rows, and a test holds the two equal.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace parly::common {

// Names the shape of a value for the reader of the table. The type does not choose how the text is
// parsed: flag_value looks at the rule and the default, and here the type only fills a Markdown
// column. The two can therefore pair in several ways: a Count may be read by Count, CountTrimmed
// or LeadingNumber, and the Word switch PARLY_VOXPARLY_MMAP_WEIGHTS is read by SwitchWord.
enum class SwitchType { Flag, Count, Word, Text, Path };

// How a value is read. An unset variable, and one that is not UTF-8, always gives the default.
enum class SwitchRule {
  // The default covers just the unset and non-UTF-8 cases.
  // PARLY_VOXPARLY_DEFER_REALTIME_INGEST_UNTIL_PARTIAL_DECODE shows the effect: its default is
  // "on", so leaving it unset gives true, while setting it to a text that is not a true word gives
  // false.
  TrueWord,         // as written, ASCII case ignored: a true word is on, any other text off
  // Like TrueWord, this decides every text that is present, so a misspelt word means off and not
  // the default. A listed word in another letter case counts as other text too.
  TrueWordExact,    // as written: exactly a listed true word is on, any other text off
  // Three outcomes: true, false, or nothing for text in neither list. With nothing, flag_value
  // keeps the default, so an unknown word leaves PARLY_LIVE_PAD_ENDS_WORD on and
  // PARLY_LIVE_METRICS off. Moving a default-on switch from TrueWord to this rule changes what
  // unknown words do.
  SwitchWord,       // trimmed, ASCII case ignored: true word on, false word off, else the default
  // Each flag of the native layer uses this rule, while the engine reads most of its flags by
  // SwitchWord. PARLY_VOXPARLY_PROFILE_DECODER_OPS is read by both: a true word with a blank after
  // it turns the engine's row on, but is other text for the native layer, whose row then stays at
  // its default "off".
  SwitchWordExact,  // as written: exactly a listed true or false word, else the default
  // The whole text is compared, so "01", "1 " and "true" are all off. As with the true-word rules,
  // there is no falling back to the default once a value is present.
  ExactlyOne,       // on only for the text "1"
  // By this rule "+8" and "8" are the same number, while " 8" and "-8" do not fit. What zero means
  // is not part of the rule but of each switch: for PARLY_MLX_STREAMING_MIN_FEED_TOKENS it gives
  // the default 2, for PARLY_MLX_PARTIAL_DECODE_MAX_NEW_TOKENS it means no cap.
  Count,            // as written: an optional "+" then decimal digits
  // " 340 " reads as 340 here but is unusable under Count. Zero again depends on the switch: it
  // turns PARLY_VOXPARLY_DECODE_ASYNC_EVAL_INTERVAL off, yet gives the default for
  // PARLY_HELD_TAIL_RELEASE_MS.
  CountTrimmed,     // the same after trimming white space
  // Surrounding blanks stay part of the value and can change its meaning. For
  // PARLY_VOXPARLY_NATIVE_DECODER_SESSION_DTYPE, "F32" selects 32-bit floats because ASCII case is
  // ignored, but "f32 " with a trailing blank matches neither accepted word and so gives float16.
  Text,             // the text as written
  // Suits paths, addresses and words, where a stray blank is not meant as part of the value: "
  // avx2 " for PARLY_CPU_TARGET reads as avx2. Further clean-up, such as dropping the trailing
  // slashes of a URL, belongs to the single switch and is told in its description.
  TextTrimmed,      // the text after trimming white space
  // Used by PARLY_API_KEY alone. Being refused is a different outcome from falling back: a blank
  // key is not read as if the variable were unset, which would otherwise leave the server with the
  // default "none", that is, without a key.
  BearerKey,        // ASCII white space trimmed; blank text, or text that is not visible ASCII, refused
  // Follows strtol, so "26abc" gives 26, "1e2" gives 1 and "abc" gives 0.
  // PARLY_VOXPARLY_NATIVE_DECODER_LAYER_BATCH_SIZE, the one switch with this rule, treats 0 and
  // negative numbers as unusable: "abc" and "-3" both end at the default 26, where the Count rule
  // would accept none of these texts as a number.
  LeadingNumber,    // C's strtol: leading blanks and a sign, then digits; text after them ignored
};

// Tells when a change to the environment takes effect. With OncePerProcess the first value read
// holds until the process ends, so a test or a launcher must set the variable before that first
// read; with PerCall a later change is seen by the next read. The functions of this header do not
// enforce it: flag_value works on the raw text it is handed and keeps nothing, so any caching is
// up to the reader.
enum class SwitchRead { OncePerProcess, PerCall };

// The part of the system that reads a switch (one variable may be read by two parts).
enum class SwitchReader { Server, Engine, NativeLayer, ArrayRuntime };

// One row of the table. The rows are built by position, so reordering the fields means reordering
// every row; swapping two string_view fields would still compile. The views point at string
// literals, which live as long as the program, and all members are usable in constant expressions,
// as kSwitchTable and switch_spec need. A new row also needs the array's element count raised: too
// small a count does not compile, while too large a count leaves value-initialized rows at the end
// that the Markdown would print.
struct SwitchSpec {
  // Not unique by itself: PARLY_VOXPARLY_PROFILE_DECODER_OPS and
  // PARLY_VOXPARLY_PROFILE_DECODER_STAGE_SPLIT each have an engine row and a native-layer row.
  // Name and reader together identify a row.
  std::string_view name;
  // The second half of the lookup key. Two parts that read the same variable get separate rows
  // because their rule and read time may differ, as they do for the two profiling switches.
  SwitchReader reader;
  // Must agree with the rule by hand; nothing here checks the pair. Calling flag_value on a Count
  // or Text row compiles, but yields just the fallback.
  SwitchType type;
  // For a flag the spelling matters: flag_value compares it with "on", so "On" or "true" would act
  // as off. For other types it can be prose, such as "3/4 of the hardware threads" or "model
  // window, at most 240", so it cannot in general be parsed as a number. Changing a non-flag
  // default here changes the documentation, not by itself the value a reader falls back to.
  std::string_view default_value;  // "on"/"off" for flags; "none" when absent means nothing
  // For flags this is live behaviour, since flag_value hands it to flag_word: changing it changes
  // how existing settings are read. For counts and texts flag_word returns nothing, so the reader
  // has to apply the rule itself.
  SwitchRule rule;
  // Can differ between two rows of one variable: the engine reads
  // PARLY_VOXPARLY_PROFILE_DECODER_OPS once per process, the native layer on every call, so a
  // change made while running reaches one and not the other.
  SwitchRead read;
  // Holds the limits that the rule cannot express, for instance that a value below 32 gives the
  // default 96 for PARLY_VOXPARLY_REALTIME_ENCODER_WINDOW_FRAMES. The text goes into a Markdown
  // cell as it stands, so keep it on one line and free of "|". Some texts lean on the row order
  // ("see the line above", "the switch above decides", "every NATIVE_DECODER_* switch below"), so
  // check them before moving rows.
  std::string_view description;
};

// All four overloads return views of string literals, so the result may be kept without copying.
std::string_view to_string(SwitchType type);
// These phrases are the rule column of docs/switches.md, so rewording one means updating every row
// there that uses it.
std::string_view to_string(SwitchRule rule);
std::string_view to_string(SwitchRead read);
std::string_view to_string(SwitchReader reader);

// The table, in the order docs/switches.md lists it.
inline constexpr std::array<SwitchSpec, 74> kSwitchTable{{
    SwitchSpec{"PARLY_LOG", SwitchReader::Server, SwitchType::Text, "warn", SwitchRule::Text,
               SwitchRead::OncePerProcess, "log filter: comma-separated levels and target=level directives"},
    SwitchSpec{"PARLY_API_KEY", SwitchReader::Server, SwitchType::Text, "none", SwitchRule::BearerKey,
               SwitchRead::OncePerProcess, "bearer key every /v1 request must carry when --api-key is not given"},
    SwitchSpec{"PARLY_MODEL_DIR", SwitchReader::Server, SwitchType::Path, "none", SwitchRule::TextTrimmed,
               SwitchRead::PerCall, "model folder to start with, when it holds a model"},
    SwitchSpec{"PARLY_RUNTIME_DIR", SwitchReader::Server, SwitchType::Path, "none", SwitchRule::TextTrimmed,
               SwitchRead::PerCall, "private runtime folder for the pid file, before XDG_RUNTIME_DIR"},
    SwitchSpec{"PARLY_MODEL_MIRROR_URL", SwitchReader::Server, SwitchType::Text, "built-in mirror",
               SwitchRule::TextTrimmed, SwitchRead::PerCall, "base URL of the model mirror, trailing slashes dropped"},
    SwitchSpec{"PARLY_HF_ENDPOINT", SwitchReader::Server, SwitchType::Text, "https://huggingface.co",
               SwitchRule::TextTrimmed, SwitchRead::PerCall,
               "address of the Hugging Face hub the model download uses when no mirror is set, trailing slashes "
               "dropped"},
    SwitchSpec{"PARLY_CALIBRATION_FIXTURE", SwitchReader::Server, SwitchType::Path, "shipped recording",
               SwitchRule::Text, SwitchRead::PerCall,
               "recording that live calibration measures (its bytes taken as they are, UTF-8 or not)"},
    SwitchSpec{"PARLY_MLX_PARTIAL_DECODE_EVERY_N_COMMITS", SwitchReader::Server, SwitchType::Count, "1",
               SwitchRule::Count, SwitchRead::PerCall,
               "partial decode every N commits; 0 or unusable gives the default"},
    SwitchSpec{"PARLY_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS", SwitchReader::Server, SwitchType::Count,
               "none", SwitchRule::Count, SwitchRead::PerCall,
               "partial-decode cadence once the first delta was sent (live voxparly only)"},
    SwitchSpec{"PARLY_MLX_DISABLE_STREAMING_PARTIAL_DECODE", SwitchReader::Server, SwitchType::Flag, "off",
               SwitchRule::TrueWord, SwitchRead::PerCall, "no partial decodes while streaming"},
    SwitchSpec{"PARLY_MLX_STREAMING_MIN_FEED_TOKENS", SwitchReader::Server, SwitchType::Count, "2", SwitchRule::Count,
               SwitchRead::PerCall, "audio tokens a partial decode waits for; 0 or unusable gives the default"},
    SwitchSpec{"PARLY_MLX_LIVE_DECODER_WINDOW_TOKENS", SwitchReader::Server, SwitchType::Count, "340",
               SwitchRule::CountTrimmed, SwitchRead::PerCall, "live decoder window in tokens; 0 asks for no window"},
    SwitchSpec{"PARLY_MLX_PARTIAL_DECODE_MAX_NEW_TOKENS", SwitchReader::Server, SwitchType::Count, "none",
               SwitchRule::Count, SwitchRead::PerCall,
               "cap on the tokens one partial decode generates; 0 means no cap"},
    SwitchSpec{"PARLY_VOXPARLY_MIN_DECODER_WINDOW_TOKENS", SwitchReader::Server, SwitchType::Count, "384",
               SwitchRule::Count, SwitchRead::PerCall,
               "floor of a requested decoder window; 0 or unusable gives the default"},
    SwitchSpec{"PARLY_MLX_LIVE_FINAL_RECOMPUTE", SwitchReader::Server, SwitchType::Flag, "off", SwitchRule::TrueWord,
               SwitchRead::PerCall, "a live session recomputes its final text over the whole recording"},
    SwitchSpec{"PARLY_LIVE_METRICS", SwitchReader::Server, SwitchType::Flag, "off", SwitchRule::SwitchWord,
               SwitchRead::PerCall, "live-metrics lines on standard error"},
    SwitchSpec{"PARLY_LIVE_FIRST_DELTA_EVERY_COMMIT", SwitchReader::Server, SwitchType::Flag, "on",
               SwitchRule::SwitchWord, SwitchRead::PerCall, "decode on every commit until the first delta was sent"},
    SwitchSpec{"PARLY_VOXPARLY_DEFER_REALTIME_INGEST_UNTIL_PARTIAL_DECODE", SwitchReader::Server, SwitchType::Flag,
               "on", SwitchRule::TrueWord, SwitchRead::PerCall,
               "realtime audio reaches the engine only with the next partial decode"},
    SwitchSpec{"PARLY_MLX_RESPONSE_DEBUG_EVERY_COMMIT", SwitchReader::Server, SwitchType::Flag, "off",
               SwitchRule::TrueWord, SwitchRead::PerCall,
               "debug block on every partial response, not only the final one"},
    SwitchSpec{"PARLY_HELD_TAIL_RELEASE_MS", SwitchReader::Server, SwitchType::Count, "default delay",
               SwitchRule::CountTrimmed, SwitchRead::PerCall,
               "delay before a held-back last word is released; 0 or unusable gives the default"},
    SwitchSpec{"PARLY_RELAXED_INITIAL_LIVE_PARTIAL", SwitchReader::Server, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::PerCall,
               "a live utterance's first partial text is shown with fewer checks"},
    SwitchSpec{"PARLY_LIVE_PAD_ENDS_WORD", SwitchReader::Server, SwitchType::Flag, "on", SwitchRule::SwitchWord,
               SwitchRead::PerCall,
               "a live decode that ends on the model's pad shows its last word; off, a word waits for the next"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER", SwitchReader::Engine, SwitchType::Flag, "off", SwitchRule::SwitchWord,
               SwitchRead::OncePerProcess, "native decoder path (needed by every NATIVE_DECODER_* switch below)"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_ATTENTION", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess,
               "native attention kernel, also on with the native decoder"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_LOGITS", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess, "native logits kernel"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_LAYER_STEP", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess, "native decoder layer step"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_LIVE", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess,
               "native decoder in live decoding (needs layer step and logits)"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_FUSED_TOKEN", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess, "fused native token step"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_EMBEDDING", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess, "native token embedding"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_PREBIND", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess, "bind the native decoder's weights at load"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_PREWARM", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess, "warm the native decoder at load"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_DISABLE_RING_CACHE", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess, "no ring cache in the native decoder"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_MULTI_TOKEN", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess,
               "several tokens per native run (not while stage-split profiling)"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_CHAINED_MULTI_TOKEN", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess, "chained multi-token native runs"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_SESSION_DTYPE", SwitchReader::Engine, SwitchType::Word, "f16",
               SwitchRule::Text, SwitchRead::OncePerProcess,
               "native session element type: f32 or float32 (ASCII case ignored), else float16"},
    SwitchSpec{"PARLY_VOXPARLY_PROFILE_DECODER_OPS", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess, "profile the decoder's operations"},
    SwitchSpec{"PARLY_VOXPARLY_PROFILE_DECODER_STAGE_SPLIT", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess,
               "profile decoder stages apart (needs operation profiling)"},
    SwitchSpec{"PARLY_VOXPARLY_CLEAR_CACHE_EACH_STEP", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess, "clear the buffer cache after every decode step"},
    SwitchSpec{"PARLY_VOXPARLY_MMAP_WEIGHTS", SwitchReader::Engine, SwitchType::Word, "auto", SwitchRule::SwitchWord,
               SwitchRead::OncePerProcess,
               "weights mapping: a true word creates the aligned copy, a false word never maps"},
    SwitchSpec{"PARLY_VOXPARLY_FOLD_DECODER_ADA_INTO_FFN_NORM", SwitchReader::Engine, SwitchType::Flag, "on",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess,
               "fold the decoder's adaptive scale into the FFN norm"},
    SwitchSpec{"PARLY_VOXPARLY_SEGMENT_REALTIME_AUDIO_EMBEDDINGS", SwitchReader::Engine, SwitchType::Flag, "on",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess, "keep realtime audio embeddings in segments"},
    SwitchSpec{"PARLY_VOXPARLY_GPU_TOKEN_Q4_EMBEDDING", SwitchReader::Engine, SwitchType::Flag, "on",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess, "device-side 4-bit token embedding"},
    SwitchSpec{"PARLY_VOXPARLY_GPU_PENDING_TOKEN_CACHE", SwitchReader::Engine, SwitchType::Flag, "on",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess, "device-side cache of the pending token"},
    SwitchSpec{"PARLY_VOXPARLY_EVAL_REALTIME_AUDIO_EMBEDDINGS_EACH_APPEND", SwitchReader::Engine, SwitchType::Flag,
               "off", SwitchRule::SwitchWord, SwitchRead::OncePerProcess, "evaluate audio embeddings on every append"},
    SwitchSpec{"PARLY_VOXPARLY_DISABLE_REALTIME_INCREMENTAL_ENCODER", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::OncePerProcess, "encode realtime audio from the start each time"},
    SwitchSpec{"PARLY_VOXPARLY_DECODE_ASYNC_EVAL_INTERVAL", SwitchReader::Engine, SwitchType::Count, "3",
               SwitchRule::CountTrimmed, SwitchRead::OncePerProcess,
               "asynchronous evaluation every N decode steps; 0 turns it off"},
    SwitchSpec{"PARLY_VOXPARLY_DECODER_LAYER_EVAL_INTERVAL", SwitchReader::Engine, SwitchType::Count, "none",
               SwitchRule::CountTrimmed, SwitchRead::OncePerProcess, "evaluate every N decoder layers; 0 means never"},
    SwitchSpec{"PARLY_VOXPARLY_EVAL_DECODER_CACHE_EACH_TOKEN", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::TrueWordExact, SwitchRead::OncePerProcess, "evaluate the decoder cache after every token"},
    SwitchSpec{"PARLY_VOXPARLY_EVAL_DECODER_CACHE_INTERVAL", SwitchReader::Engine, SwitchType::Count, "none",
               SwitchRule::CountTrimmed, SwitchRead::OncePerProcess,
               "evaluate the decoder cache every N tokens; 0 means the switch above decides"},
    SwitchSpec{"PARLY_VOXPARLY_SPEC_PAD_DECODE_TOKENS", SwitchReader::Engine, SwitchType::Count, "16",
               SwitchRule::CountTrimmed, SwitchRead::OncePerProcess,
               "speculative pad tokens per step; below 2 or unusable turns them off"},
    SwitchSpec{"PARLY_VOXPARLY_SPEC_PAD_TOKEN_ID", SwitchReader::Engine, SwitchType::Count, "none",
               SwitchRule::CountTrimmed, SwitchRead::OncePerProcess,
               "pad token id in place of the tokenizer's (signed 32-bit)"},
    SwitchSpec{"PARLY_VOXPARLY_CACHE_LIMIT_MB", SwitchReader::Engine, SwitchType::Count, "128",
               SwitchRule::CountTrimmed, SwitchRead::PerCall,
               "buffer-cache limit in MiB; 0 leaves the runtime's own limit"},
    SwitchSpec{"PARLY_MLX_ENCODER_SLIDING_WINDOW_TOKENS", SwitchReader::Engine, SwitchType::Count,
               "model window, at most 240", SwitchRule::CountTrimmed, SwitchRead::PerCall,
               "encoder attention window in tokens (at least 1)"},
    SwitchSpec{"PARLY_VOXPARLY_REALTIME_ENCODER_WINDOW_FRAMES", SwitchReader::Engine, SwitchType::Count, "96",
               SwitchRule::CountTrimmed, SwitchRead::PerCall,
               "realtime encoder window in frames; below 32 gives the default"},
    SwitchSpec{"PARLY_VOXPARLY_LOG_TOKEN_HISTOGRAM", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::PerCall, "log the generated-token histogram"},
    SwitchSpec{"PARLY_VOXPARLY_TOKEN_HISTOGRAM_FILE", SwitchReader::Engine, SwitchType::Path, "none",
               SwitchRule::TextTrimmed, SwitchRead::PerCall, "file receiving histogram lines and speculative traces"},
    SwitchSpec{"PARLY_VOXPARLY_SPEC_TRACE", SwitchReader::Engine, SwitchType::Flag, "off", SwitchRule::SwitchWord,
               SwitchRead::PerCall, "trace lines of speculative verify steps (with a histogram file)"},
    SwitchSpec{"PARLY_VOXPARLY_SPEC_EVAL_AFTER_TRIM", SwitchReader::Engine, SwitchType::Flag, "off",
               SwitchRule::SwitchWord, SwitchRead::PerCall, "evaluate the cache after a speculative trim"},
    SwitchSpec{"PARLY_VOXPARLY_SPEC_DRY_RUN", SwitchReader::Engine, SwitchType::Flag, "off", SwitchRule::SwitchWord,
               SwitchRead::PerCall, "verify speculative tokens without keeping them"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_BATCH_FINAL", SwitchReader::NativeLayer, SwitchType::Flag, "on",
               SwitchRule::SwitchWordExact, SwitchRead::PerCall,
               "chained native generation may run the final decode as one batch"},
    SwitchSpec{"PARLY_VOXPARLY_PROFILE_DECODER_OPS", SwitchReader::NativeLayer, SwitchType::Flag, "off",
               SwitchRule::SwitchWordExact, SwitchRead::PerCall,
               "with stage-split profiling, keeps chained native generation off"},
    SwitchSpec{"PARLY_VOXPARLY_PROFILE_DECODER_STAGE_SPLIT", SwitchReader::NativeLayer, SwitchType::Flag, "off",
               SwitchRule::SwitchWordExact, SwitchRead::PerCall, "see the line above"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_QKV", SwitchReader::NativeLayer, SwitchType::Flag, "off",
               SwitchRule::SwitchWordExact, SwitchRead::PerCall,
               "fused 4-bit query, key and value product (group 64, float16)"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_RESIDUAL", SwitchReader::NativeLayer, SwitchType::Flag, "off",
               SwitchRule::SwitchWordExact, SwitchRead::PerCall, "fused 4-bit output product with the residual add"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_GATE_UP", SwitchReader::NativeLayer, SwitchType::Flag, "off",
               SwitchRule::SwitchWordExact, SwitchRead::PerCall, "fused 4-bit gate and up products"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_FUSED_FFN_RMS_ADA", SwitchReader::NativeLayer, SwitchType::Flag, "off",
               SwitchRule::SwitchWordExact, SwitchRead::PerCall, "fused FFN norm with the adaptive scale"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_FUSED_ROPE_KV", SwitchReader::NativeLayer, SwitchType::Flag, "off",
               SwitchRule::SwitchWordExact, SwitchRead::PerCall, "fused rotary embedding and cache write"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_ROPE_TABLE", SwitchReader::NativeLayer, SwitchType::Flag, "on",
               SwitchRule::SwitchWordExact, SwitchRead::PerCall,
               "rotary angles from a table (with the fused rotary step, float16)"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_PARALLEL_ATTENTION_SOFTMAX", SwitchReader::NativeLayer, SwitchType::Flag,
               "on", SwitchRule::SwitchWordExact, SwitchRead::PerCall,
               "attention softmax split across threads (float16)"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_GPU_ARGMAX", SwitchReader::NativeLayer, SwitchType::Flag, "off",
               SwitchRule::SwitchWordExact, SwitchRead::PerCall,
               "the batched final decode picks the token on the device"},
    SwitchSpec{"PARLY_VOXPARLY_NATIVE_DECODER_LAYER_BATCH_SIZE", SwitchReader::NativeLayer, SwitchType::Count, "26",
               SwitchRule::LeadingNumber, SwitchRead::PerCall,
               "decoder layers per command buffer, at most 64; 0, negative or unusable gives the default"},
    SwitchSpec{"PARLY_MLX_THREADS", SwitchReader::ArrayRuntime, SwitchType::Count, "3/4 of the hardware threads",
               SwitchRule::Count, SwitchRead::OncePerProcess, "width of the kernels' thread pool (1 to 1024)"},
    SwitchSpec{"PARLY_CPU_TARGET", SwitchReader::ArrayRuntime, SwitchType::Word, "native", SwitchRule::TextTrimmed,
               SwitchRead::OncePerProcess,
               "cap on the kernels' instruction sets: native (the best this CPU has), avx2 or scalar, ASCII case "
               "ignored; other text gives native"},
    SwitchSpec{"PARLY_MLX_SYS_METAL_UNAVAILABLE", SwitchReader::ArrayRuntime, SwitchType::Flag, "off",
               SwitchRule::ExactlyOne, SwitchRead::PerCall,
               "the device layer reports itself unavailable (tests the fallbacks)"},
}};

// The view for walking all rows at run time, while switch_spec finds a single row at compile time.
// The array is an inline constexpr variable with static storage, shared by all translation units,
// so the span stays valid for the whole program and can be passed around by value.
inline std::span<const SwitchSpec> switch_table() {
  return kSwitchTable;
}

// The entry of a switch read by `reader`, looked up while compiling: a name the table lacks is a
// compile error.
consteval const SwitchSpec& switch_spec(std::string_view name, SwitchReader reader) {
  // The loop variable has to be a reference: the function returns a reference to the row, and with
  // a copy it would refer to a local that is gone on return. Because the rows have static storage,
  // the returned reference can be used at run time although the search ran in the compiler.
  for (const SwitchSpec& spec : kSwitchTable) {
    // Both parts must match. PARLY_VOXPARLY_PROFILE_DECODER_OPS with Engine gives the SwitchWord
    // row, with NativeLayer the SwitchWordExact row, and with Server no row, which stops the
    // build. The first match wins, so a second row with the same name and reader could not be
    // reached through this lookup.
    if (spec.name == name && spec.reader == reader) return spec;
  }
  // Never thrown at run time: the function is consteval, and a call that reaches a throw is not a
  // constant expression, so the compiler rejects it. A misspelt name or a wrong reader is caught
  // this way at the place of the call.
  throw "no such switch in the switch table";
}

// A flag's value by its rule: the default for an unset or non-UTF-8 value.
bool flag_value(const SwitchSpec& spec, const std::optional<std::string>& raw);
// The rule alone on a value that is present and UTF-8: nothing where the rule falls back to the
// default (SwitchWord and SwitchWordExact on other text).
std::optional<bool> flag_word(SwitchRule rule, std::string_view text);

// The rows of docs/switches.md, one Markdown table line each, from the table.
std::string switch_table_markdown();

}  // namespace parly::common
