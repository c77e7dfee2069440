// The engine switches: the parsing kinds, the dependencies between the native-decoder switches,
// once-per-set computation, the scoped sets tests install, and the per-call readers.

#include "host/voxparly/switches/engine_switches.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace voxparly::switches;

using Env = std::map<std::string, std::string, std::less<>>;

// The byte 0xff cannot occur in UTF-8. The valid word in front of it would count as true if a
// reader stopped at the bad byte or skipped it.
constexpr const char* kNotUtf8 = "yes\xff";

// The full native-decoder stack, ready to be extended by a case.
Env native_live() {
  // Each of these is needed for live decoding: without the master switch the others have no
  // effect, and live itself stays off when logits or the layer step is missing.
  return {{"PARLY_VOXPARLY_NATIVE_DECODER", "1"},
          {"PARLY_VOXPARLY_NATIVE_DECODER_LOGITS", "1"},
          {"PARLY_VOXPARLY_NATIVE_DECODER_LAYER_STEP", "1"},
          {"PARLY_VOXPARLY_NATIVE_DECODER_LIVE", "1"}};
}

// `env` is a copy, so the caller's map stays as it is, and an entry in `more` replaces one of the
// same name.
Env with(Env env, const Env& more) {
  for (const auto& [k, v] : more) env[k] = v;
  return env;
}

// The values the native-decoder stack above implies, before the case's own changes.
EngineSwitchValues live_values() {
  EngineSwitchValues v;
  // Attention has a variable of its own, which the stack does not set; the master switch alone
  // turns it on.
  v.native_decoder = v.native_decoder_attention = v.native_decoder_logits = true;
  // The ring cache also has no entry in the stack: it comes on together with live and goes off
  // only through its DISABLE variable.
  v.native_decoder_layer_step = v.native_decoder_live = v.native_decoder_ring_cache = true;
  return v;
}

// The expected result is `base` with `change` applied, so a row names just the fields its
// variables should alter and the comparison still covers the rest.
struct SwitchCase {
  const char* name;
  Env env;
  EngineSwitchValues base;
  std::function<void(EngineSwitchValues&)> change;
};

// A row checks both directions: the fields it changes must follow their variables, and the
// untouched ones must keep their base value. Rows that change nothing show a word being ignored,
// for lack of a prerequisite or because it is not recognised.
TEST(EngineSwitches, ValuesFollowTheirVariablesAndPrerequisites) {
  const EngineSwitchValues defaults;
  const SwitchCase cases[] = {
      {"nothing set", {}, defaults, [](auto&) {}},
      {"live alone leaves the native path off", {{"PARLY_VOXPARLY_NATIVE_DECODER_LIVE", "1"}}, defaults, [](auto&) {}},
      {"live without logits",
       {{"PARLY_VOXPARLY_NATIVE_DECODER", "1"},
        {"PARLY_VOXPARLY_NATIVE_DECODER_LAYER_STEP", "1"},
        {"PARLY_VOXPARLY_NATIVE_DECODER_LIVE", "1"}},
       defaults,
       [](auto& v) { v.native_decoder = v.native_decoder_attention = v.native_decoder_layer_step = true; }},
      {"master switch alone",
       {{"PARLY_VOXPARLY_NATIVE_DECODER", "on"}},
       defaults,
       [](auto& v) { v.native_decoder = v.native_decoder_attention = true; }},
      {"attention on its own",
       {{"PARLY_VOXPARLY_NATIVE_DECODER_ATTENTION", "true"}},
       defaults,
       [](auto& v) { v.native_decoder_attention = true; }},
      {"logits need the master switch", {{"PARLY_VOXPARLY_NATIVE_DECODER_LOGITS", "1"}}, defaults, [](auto&) {}},
      {"full native stack", native_live(), live_values(), [](auto&) {}},
      {"capital yes with blanks counts",
       {{"PARLY_VOXPARLY_NATIVE_DECODER", " YES "},
        {"PARLY_VOXPARLY_NATIVE_DECODER_LOGITS", "\tTrue\n"},
        {"PARLY_VOXPARLY_NATIVE_DECODER_LAYER_STEP", "On"},
        {"PARLY_VOXPARLY_NATIVE_DECODER_LIVE", "1 "}},
       live_values(),
       [](auto&) {}},
      {"not UTF-8 is false", {{"PARLY_VOXPARLY_NATIVE_DECODER", kNotUtf8}}, defaults, [](auto&) {}},
      {"prebind, prewarm, ring cache off",
       with(native_live(), {{"PARLY_VOXPARLY_NATIVE_DECODER_PREBIND", "1"},
                            {"PARLY_VOXPARLY_NATIVE_DECODER_PREWARM", "yes"},
                            {"PARLY_VOXPARLY_NATIVE_DECODER_DISABLE_RING_CACHE", "1"}}),
       live_values(),
       [](auto& v) {
         // Both extras depend on live: with the full stack their words count, whereas PREBIND by
         // itself, in the next row, changes nothing.
         v.native_decoder_prebind = v.native_decoder_prewarm = true;
         // The variable says DISABLE and the field says enabled, so a true word gives false.
         v.native_decoder_ring_cache = false;
       }},
      {"prebind without live", {{"PARLY_VOXPARLY_NATIVE_DECODER_PREBIND", "1"}}, defaults, [](auto&) {}},
      {"multi-token turns on fused token and embedding",
       with(native_live(), {{"PARLY_VOXPARLY_NATIVE_DECODER_MULTI_TOKEN", "1"},
                            {"PARLY_VOXPARLY_NATIVE_DECODER_CHAINED_MULTI_TOKEN", "1"}}),
       live_values(),
       [](auto& v) {
         v.native_decoder_multi_token = v.native_decoder_chained_multi_token = true;
         // Neither variable is set in this row. The multi-token word brings both along, because
         // multi-token decoding relies on them.
         v.native_decoder_fused_token = v.native_decoder_embedding = true;
       }},
      {"stage split forbids multi-token but not its word",
       with(native_live(), {{"PARLY_VOXPARLY_NATIVE_DECODER_MULTI_TOKEN", "1"},
                            {"PARLY_VOXPARLY_NATIVE_DECODER_CHAINED_MULTI_TOKEN", "1"},
                            {"PARLY_VOXPARLY_PROFILE_DECODER_OPS", "1"},
                            {"PARLY_VOXPARLY_PROFILE_DECODER_STAGE_SPLIT", "1"}}),
       live_values(),
       [](auto& v) {
         // The stage split takes effect because decoder-op profiling is on too; alone it would be
         // ignored. It blocks multi-token, and chained multi-token falls with it.
         v.profile_decoder_ops = v.profile_decoder_stage_split = true;
         // These follow the word of the multi-token variable, not its outcome, so they stay on
         // although multi-token itself is off.
         v.native_decoder_fused_token = v.native_decoder_embedding = true;
       }},
      {"stage split needs decoder-op profiling",
       {{"PARLY_VOXPARLY_PROFILE_DECODER_STAGE_SPLIT", "1"}},
       defaults,
       [](auto&) {}},
      {"fused token and embedding by their own words",
       with(native_live(),
            {{"PARLY_VOXPARLY_NATIVE_DECODER_FUSED_TOKEN", "1"}, {"PARLY_VOXPARLY_NATIVE_DECODER_EMBEDDING", "1"}}),
       live_values(), [](auto& v) { v.native_decoder_fused_token = v.native_decoder_embedding = true; }},
      {"chained needs multi-token", with(native_live(), {{"PARLY_VOXPARLY_NATIVE_DECODER_CHAINED_MULTI_TOKEN", "1"}}),
       live_values(), [](auto&) {}},
      {"session dtype F32",
       {{"PARLY_VOXPARLY_NATIVE_DECODER_SESSION_DTYPE", "F32"}},
       defaults,
       [](auto& v) { v.native_decoder_session_dtype = kSessionDtypeFloat32; }},
      {"session dtype Float32",
       {{"PARLY_VOXPARLY_NATIVE_DECODER_SESSION_DTYPE", "Float32"}},
       defaults,
       [](auto& v) { v.native_decoder_session_dtype = kSessionDtypeFloat32; }},
      {"session dtype with a blank", {{"PARLY_VOXPARLY_NATIVE_DECODER_SESSION_DTYPE", " f32"}}, defaults, [](auto&) {}},
      {"session dtype f16", {{"PARLY_VOXPARLY_NATIVE_DECODER_SESSION_DTYPE", "f16"}}, defaults, [](auto&) {}},
      {"mmap unrecognised", {{"PARLY_VOXPARLY_MMAP_WEIGHTS", "sometimes"}}, defaults, [](auto&) {}},
      {"mmap 0",
       {{"PARLY_VOXPARLY_MMAP_WEIGHTS", "0"}},
       defaults,
       [](auto& v) { v.mmap_weights_mode = MmapWeightsMode::Off; }},
      {"mmap TRUE",
       {{"PARLY_VOXPARLY_MMAP_WEIGHTS", "TRUE"}},
       defaults,
       [](auto& v) { v.mmap_weights_mode = MmapWeightsMode::Force; }},
      {"defaults-on switches turned off",
       {{"PARLY_VOXPARLY_FOLD_DECODER_ADA_INTO_FFN_NORM", "off"},
        {"PARLY_VOXPARLY_SEGMENT_REALTIME_AUDIO_EMBEDDINGS", "0"},
        {"PARLY_VOXPARLY_GPU_TOKEN_Q4_EMBEDDING", "no"},
        {"PARLY_VOXPARLY_GPU_PENDING_TOKEN_CACHE", "FALSE"}},
       defaults,
       [](auto& v) {
         // These four start out true, so only a recognised off word changes them. The next row
         // shows that "disable" and an empty value are not such words.
         v.fold_decoder_ada_into_ffn_norm = v.segment_realtime_audio_embeddings = false;
         v.gpu_token_q4_embedding = v.gpu_pending_token_cache = false;
       }},
      {"defaults-on switches keep their default for other words",
       {{"PARLY_VOXPARLY_FOLD_DECODER_ADA_INTO_FFN_NORM", "disable"}, {"PARLY_VOXPARLY_GPU_PENDING_TOKEN_CACHE", ""}},
       defaults,
       [](auto&) {}},
      {"plain switches",
       {{"PARLY_VOXPARLY_CLEAR_CACHE_EACH_STEP", "1"},
        {"PARLY_VOXPARLY_EVAL_REALTIME_AUDIO_EMBEDDINGS_EACH_APPEND", "yes"},
        {"PARLY_VOXPARLY_DISABLE_REALTIME_INCREMENTAL_ENCODER", "true"}},
       defaults,
       [](auto& v) {
         v.clear_cache_each_step = v.eval_realtime_audio_embeddings_each_append = true;
         // Another inverted variable: a true DISABLE word clears the field.
         v.realtime_incremental_encoder = false;
       }},
      {"async interval 0",
       {{"PARLY_VOXPARLY_DECODE_ASYNC_EVAL_INTERVAL", "0"}},
       defaults,
       [](auto& v) { v.decode_async_eval_interval = std::nullopt; }},
      {"async interval 5",
       {{"PARLY_VOXPARLY_DECODE_ASYNC_EVAL_INTERVAL", " +5 "}},
       defaults,
       [](auto& v) { v.decode_async_eval_interval = 5; }},
      {"async interval empty", {{"PARLY_VOXPARLY_DECODE_ASYNC_EVAL_INTERVAL", ""}}, defaults, [](auto&) {}},
      {"async interval negative", {{"PARLY_VOXPARLY_DECODE_ASYNC_EVAL_INTERVAL", "-2"}}, defaults, [](auto&) {}},
      {"async interval letters", {{"PARLY_VOXPARLY_DECODE_ASYNC_EVAL_INTERVAL", "abc"}}, defaults, [](auto&) {}},
      {"layer interval",
       {{"PARLY_VOXPARLY_DECODER_LAYER_EVAL_INTERVAL", "4"}},
       defaults,
       [](auto& v) { v.decoder_layer_eval_interval = 4; }},
      {"layer interval 0", {{"PARLY_VOXPARLY_DECODER_LAYER_EVAL_INTERVAL", "0"}}, defaults, [](auto&) {}},
      {"cache interval 0 with each-token",
       {{"PARLY_VOXPARLY_EVAL_DECODER_CACHE_INTERVAL", "0"}, {"PARLY_VOXPARLY_EVAL_DECODER_CACHE_EACH_TOKEN", "1"}},
       defaults,
       [](auto& v) {
         v.eval_decoder_cache_each_token = true;
         // An interval of 0 is no usable interval, so the each-token flag decides and gives 1, an
         // evaluation after each token.
         v.eval_decoder_cache_interval = 1;
       }},
      {"cache interval wins over each-token",
       {{"PARLY_VOXPARLY_EVAL_DECODER_CACHE_INTERVAL", "8"}, {"PARLY_VOXPARLY_EVAL_DECODER_CACHE_EACH_TOKEN", "1"}},
       defaults,
       [](auto& v) {
         v.eval_decoder_cache_each_token = true;
         // A valid interval takes precedence over the 1 that the flag would give, but the flag's
         // own field still reports true.
         v.eval_decoder_cache_interval = 8;
       }},
      {"each-token takes exact words only",
       {{"PARLY_VOXPARLY_EVAL_DECODER_CACHE_EACH_TOKEN", " YES "}},
       defaults,
       [](auto&) {}},
      {"each-token exact on",
       {{"PARLY_VOXPARLY_EVAL_DECODER_CACHE_EACH_TOKEN", "on"}},
       defaults,
       [](auto& v) {
         // This variable is compared exactly as written: "on" counts here, while " YES " in the
         // row before does not, though the other switches would accept it.
         v.eval_decoder_cache_each_token = true;
         v.eval_decoder_cache_interval = 1;
       }},
      {"pad tokens 1",
       {{"PARLY_VOXPARLY_SPEC_PAD_DECODE_TOKENS", "1"}},
       defaults,
       [](auto& v) { v.speculative_pad_decode_tokens = std::nullopt; }},
      {"pad tokens 2",
       {{"PARLY_VOXPARLY_SPEC_PAD_DECODE_TOKENS", "2"}},
       defaults,
       [](auto& v) { v.speculative_pad_decode_tokens = 2; }},
      {"pad tokens empty",
       {{"PARLY_VOXPARLY_SPEC_PAD_DECODE_TOKENS", ""}},
       defaults,
       [](auto& v) { v.speculative_pad_decode_tokens = std::nullopt; }},
      {"pad tokens letters",
       {{"PARLY_VOXPARLY_SPEC_PAD_DECODE_TOKENS", "many"}},
       defaults,
       [](auto& v) { v.speculative_pad_decode_tokens = std::nullopt; }},
      {"pad tokens not UTF-8", {{"PARLY_VOXPARLY_SPEC_PAD_DECODE_TOKENS", "8\xff"}}, defaults, [](auto&) {}},
      {"pad id negative",
       {{"PARLY_VOXPARLY_SPEC_PAD_TOKEN_ID", " -7 "}},
       defaults,
       [](auto& v) { v.speculative_pad_token_id_override = -7; }},
      {"pad id beyond 32 bits", {{"PARLY_VOXPARLY_SPEC_PAD_TOKEN_ID", "2147483648"}}, defaults, [](auto&) {}},
      {"pad id smallest",
       {{"PARLY_VOXPARLY_SPEC_PAD_TOKEN_ID", "-2147483648"}},
       defaults,
       [](auto& v) { v.speculative_pad_token_id_override = -2147483648; }},
  };
  for (const auto& c : cases) {
    // Works on a copy, because the rows share their base values and one row's change must not leak
    // into the next.
    EngineSwitchValues expected = c.base;
    c.change(expected);
    // A new set for each row, since a set keeps a value once it has been computed.
    const EngineSwitchSet set(environment_from(c.env));
    const EngineSwitchValues got = set.values();
    EXPECT_EQ(got, expected) << c.name;
    // Spot checks so a failing case names the field.
    EXPECT_EQ(got.native_decoder_live, expected.native_decoder_live) << c.name;
    EXPECT_EQ(got.native_decoder_multi_token, expected.native_decoder_multi_token) << c.name;
    EXPECT_EQ(got.mmap_weights_mode, expected.mmap_weights_mode) << c.name;
    // For this interval 0 means none and gives an empty optional, while empty, negative or
    // non-numeric text keeps the default.
    EXPECT_EQ(got.decode_async_eval_interval, expected.decode_async_eval_interval) << c.name;
    EXPECT_EQ(got.eval_decoder_cache_interval, expected.eval_decoder_cache_interval) << c.name;
    // Here unreadable text is not the same as no text: "1", an empty value and "many" all switch
    // the speculative decode off, but a value that is not UTF-8 counts as unset and keeps the
    // default.
    EXPECT_EQ(got.speculative_pad_decode_tokens, expected.speculative_pad_decode_tokens) << c.name;
    // The id must fit a signed 32-bit integer: -2147483648 is accepted, and 2147483648, one above
    // the largest value, leaves the override unset.
    EXPECT_EQ(got.speculative_pad_token_id_override, expected.speculative_pad_token_id_override) << c.name;
  }
}

// An environment that can change under a set and records which variables were read.
struct RecordingEnv {
  Env values;
  // Kept in order and with repeats, so a test can check both the sequence of reads and that no
  // variable is read twice.
  std::vector<std::string> reads;

  // The returned function holds a pointer to this object, so the object must outlive the set that
  // uses it and must not move meanwhile.
  EnvLookup lookup() {
    return [this](std::string_view name) -> std::optional<std::string> {
      // Recorded before the search, so reads of variables that are not set are noted as well.
      reads.emplace_back(name);
      // Searching with a string_view needs the map's std::less<> comparator; with the default one
      // the name would have to be turned into a string first.
      const auto it = values.find(name);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Values are computed lazily, one by one: a set does not take a snapshot when it is built, but a
// value once used no longer follows the environment.
TEST(EngineSwitches, EachValueIsComputedOnceFromItsFirstUse) {
  RecordingEnv env;
  env.values = {{"PARLY_VOXPARLY_MMAP_WEIGHTS", "1"}};
  const EngineSwitchSet set(env.lookup());
  EXPECT_EQ(set.mmap_weights_mode(), MmapWeightsMode::Force);

  // Later changes reach only values not yet used.
  env.values = {{"PARLY_VOXPARLY_MMAP_WEIGHTS", "0"}, {"PARLY_VOXPARLY_CLEAR_CACHE_EACH_STEP", "1"}};
  EXPECT_EQ(set.mmap_weights_mode(), MmapWeightsMode::Force);
  // First use of this switch, so it sees the environment as it is now and not as it was when the
  // set was built.
  EXPECT_TRUE(set.clear_cache_each_step());
  env.values.clear();
  EXPECT_TRUE(set.clear_cache_each_step());

  // The first call computes whatever has not been used yet, and the second must find everything
  // stored. Several switches depend on the same variable, such as the master switch, and even that
  // may be read just once.
  set.values();
  set.values();
  std::multiset<std::string> counted(env.reads.begin(), env.reads.end());
  for (const auto& name : counted) {
    EXPECT_EQ(counted.count(name), 1u) << name << " read more than once";
  }
}

// Pins the order in which prerequisites are looked up and that the lookup stops at the first one
// that settles the answer.
TEST(EngineSwitches, DependentSwitchesReadOnlyWhatTheyNeed) {
  struct Case {
    const char* name;
    Env env;
    // Calls one accessor on a new set, so the recorded reads belong to that switch and its
    // prerequisites alone.
    std::function<bool(const EngineSwitchSet&)> use;
    bool value;
    std::vector<std::string> reads;
  };
  // Live with nothing set ends after the master switch, as the layer step cannot be on without it.
  // In the last row the master switch serves both the layer step and logits but appears once, and
  // the stage split is never read because decoder-op profiling is off.
  const Case cases[] = {
      {"live stops at layer step",
       {},
       [](const auto& s) { return s.native_decoder_live(); },
       false,
       {"PARLY_VOXPARLY_NATIVE_DECODER"}},
      {"live stops at logits",
       {{"PARLY_VOXPARLY_NATIVE_DECODER", "1"}, {"PARLY_VOXPARLY_NATIVE_DECODER_LAYER_STEP", "1"}},
       [](const auto& s) { return s.native_decoder_live(); },
       false,
       {"PARLY_VOXPARLY_NATIVE_DECODER", "PARLY_VOXPARLY_NATIVE_DECODER_LAYER_STEP",
        "PARLY_VOXPARLY_NATIVE_DECODER_LOGITS"}},
      {"attention short-circuits on the master switch",
       {{"PARLY_VOXPARLY_NATIVE_DECODER", "1"}},
       [](const auto& s) { return s.native_decoder_attention(); },
       true,
       {"PARLY_VOXPARLY_NATIVE_DECODER"}},
      {"multi-token reads stage split last",
       with(native_live(), {{"PARLY_VOXPARLY_NATIVE_DECODER_MULTI_TOKEN", "1"}}),
       [](const auto& s) { return s.native_decoder_multi_token(); },
       true,
       {"PARLY_VOXPARLY_NATIVE_DECODER", "PARLY_VOXPARLY_NATIVE_DECODER_LAYER_STEP",
        "PARLY_VOXPARLY_NATIVE_DECODER_LOGITS", "PARLY_VOXPARLY_NATIVE_DECODER_LIVE",
        "PARLY_VOXPARLY_NATIVE_DECODER_MULTI_TOKEN", "PARLY_VOXPARLY_PROFILE_DECODER_OPS"}},
  };
  for (const auto& c : cases) {
    RecordingEnv env;
    env.values = c.env;
    const EngineSwitchSet set(env.lookup());
    EXPECT_EQ(c.use(set), c.value) << c.name;
    // Compares the whole list, so an extra read, a missing one or a changed order all fail.
    EXPECT_EQ(env.reads, c.reads) << c.name;
  }
}

TEST(EngineSwitches, PlanIsWantedWhenAnyPlanSwitchIsOn) {
  const char* plan_switches[] = {"PREBIND", "FUSED_TOKEN", "EMBEDDING", "MULTI_TOKEN", "PREWARM"};
  // Each switch is added to the live stack by itself, which shows that one of them is enough.
  // Chained multi-token is not in the list, as it has no effect without multi-token.
  for (const char* suffix : plan_switches) {
    const EngineSwitchSet set(
        environment_from(with(native_live(), {{std::string("PARLY_VOXPARLY_NATIVE_DECODER_") + suffix, "1"}})));
    EXPECT_TRUE(set.native_decoder_plan_wanted()) << suffix;
  }
  // Live decoding without such an extra does not ask for a plan.
  EXPECT_FALSE(EngineSwitchSet(environment_from(native_live())).native_decoder_plan_wanted());
}

TEST(EngineSwitches, FixedSetsReadNothing) {
  EngineSwitchValues fixed;
  // A set built from values does not apply the dependency rules, so live can be on while the
  // master switch stays off.
  fixed.native_decoder_live = true;  // need not be consistent: tests choose
  fixed.mmap_weights_mode = MmapWeightsMode::Off;
  fixed.speculative_pad_token_id_override = 11;
  fixed.metal_available = true;
  const EngineSwitchSet set(fixed);
  EXPECT_EQ(set.values(), fixed);
  EXPECT_TRUE(set.native_decoder_live());
  // The stored false is returned as given; nothing is derived from live being on.
  EXPECT_FALSE(set.native_decoder());
}

// The free functions ask whichever set is current. A scoped set takes that place while it lives
// and hands it back when destroyed, so scopes have to end in the reverse order of their creation,
// as the nested blocks ensure.
TEST(EngineSwitches, ScopedSetsNestAndRestore) {
  // The address is kept because it tells the very same set apart from another one with equal
  // values.
  const EngineSwitchSet* process_set = &engine_switches();
  {
    ScopedEngineSwitches outer(environment_from({{"PARLY_VOXPARLY_MMAP_WEIGHTS", "off"}}));
    EXPECT_EQ(&engine_switches(), &outer.set());
    EXPECT_EQ(mmap_weights_mode(), MmapWeightsMode::Off);
    {
      EngineSwitchValues fixed;
      fixed.mmap_weights_mode = MmapWeightsMode::Force;
      fixed.speculative_pad_token_id_override = -3;
      ScopedEngineSwitches inner(fixed);
      EXPECT_EQ(mmap_weights_mode(), MmapWeightsMode::Force);
      EXPECT_EQ(speculative_pad_token_id_override(), -3);
    }
    EXPECT_EQ(mmap_weights_mode(), MmapWeightsMode::Off);
    // The inner override must not shine through: the outer environment has no pad token id, so the
    // answer is empty again.
    EXPECT_EQ(speculative_pad_token_id_override(), std::nullopt);
  }
  EXPECT_EQ(&engine_switches(), process_set);
}

bool device_present() {
  return true;
}

// The probe is shared by the whole process, while the answer is stored in each set at its first
// use. The test therefore builds new sets to see a changed probe, and it ends with no probe
// installed.
TEST(EngineSwitches, MetalAvailabilityComesFromTheInstalledProbe) {
  set_metal_availability_probe(nullptr);
  EXPECT_FALSE(EngineSwitchSet(environment_from({})).metal_available());

  set_metal_availability_probe(&device_present);
  const EngineSwitchSet set(environment_from({}));
  EXPECT_TRUE(set.metal_available());
  // Fixed once used, like every other process-wide value.
  set_metal_availability_probe(nullptr);
  EXPECT_TRUE(set.metal_available());
  // A set built after the probe is gone has nothing stored and reports no device.
  EXPECT_FALSE(EngineSwitchSet(environment_from({})).metal_available());
}

TEST(EngineSwitches, ModeNames) {
  // These words are fixed text and not the enumerator names, so renaming an enumerator must not
  // alter them.
  EXPECT_EQ(mmap_weights_mode_name(MmapWeightsMode::Off), "disabled");
  EXPECT_EQ(mmap_weights_mode_name(MmapWeightsMode::Auto), "auto_existing");
  EXPECT_EQ(mmap_weights_mode_name(MmapWeightsMode::Force), "force_create");
}

TEST(EnvValues, FlagWordsCountsAndTokenIds) {
  struct FlagCase {
    std::optional<std::string> raw;
    // Empty means the text is neither an on word nor an off word, which leaves the decision to the
    // caller's default.
    std::optional<bool> value;
  };
  // Case is ignored and surrounding blanks are trimmed, including ones outside ASCII, but a blank
  // inside the word spoils it. Numbers other than 0 and 1 are not flags.
  const FlagCase flags[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"1", true},
      {" YES ", true},
      {"\xc2\xa0on\xe3\x80\x80", true},
      {"Off", false},
      {"0", false},
      {"2", std::nullopt},
      {"y", std::nullopt},
      {kNotUtf8, std::nullopt},
      {"tru e", std::nullopt},
  };
  for (const auto& c : flags) {
    Env env;
    // X is left out of the map when there is no text, since unset and empty are separate inputs
    // here.
    if (c.raw) env["X"] = *c.raw;
    const auto lookup = environment_from(env);
    EXPECT_EQ(env_flag_value("X", lookup), c.value) << c.raw.value_or("<unset>");
    // Both defaults are tried: "Off" gives false with either, while an unrecognised "2" gives true
    // here and false on the next line.
    EXPECT_EQ(env_flag_or_default("X", true, lookup), c.value.value_or(true));
    EXPECT_EQ(env_flag_or_default("X", false, lookup), c.value.value_or(false));
  }

  using State = CountReading::State;
  // Unset and Unparsable are separate states because some switches treat them differently; the
  // speculative pad count keeps its default for the first and turns off for the second.
  struct CountCase {
    std::optional<std::string> raw;
    State state;
    std::uint64_t value;
  };
  // Blanks around the digits, one plus sign and leading zeros are allowed; a minus sign is refused
  // even for -0. 18446744073709551615 is the largest 64-bit value, and the next number is
  // unparsable instead of wrapping to 0.
  const CountCase counts[] = {
      {std::nullopt, State::Unset, 0},
      {kNotUtf8, State::Unset, 0},
      {"", State::Unparsable, 0},
      {"   ", State::Unparsable, 0},
      {"0", State::Parsed, 0},
      {" 42\n", State::Parsed, 42},
      {"+42", State::Parsed, 42},
      {"007", State::Parsed, 7},
      {"18446744073709551615", State::Parsed, 18446744073709551615ULL},
      {"18446744073709551616", State::Unparsable, 0},
      {"+", State::Unparsable, 0},
      {"-", State::Unparsable, 0},
      {"-0", State::Unparsable, 0},
      {"-5", State::Unparsable, 0},
      {"++5", State::Unparsable, 0},
      {"+-5", State::Unparsable, 0},
      {"5x", State::Unparsable, 0},
      {"1 2", State::Unparsable, 0},
      {"0x10", State::Unparsable, 0},
      {"1e3", State::Unparsable, 0},
  };
  for (const auto& c : counts) {
    // The view points into the case's own string, which stays alive for the comparison.
    const auto reading = parse_count(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt);
    EXPECT_EQ(reading.state, c.state) << c.raw.value_or("<unset>");
    // parsed() is empty for both other states, so a caller that has to tell them apart must look
    // at `state`.
    EXPECT_EQ(reading.parsed(), c.state == State::Parsed ? std::optional(c.value) : std::nullopt)
        << c.raw.value_or("<unset>");
  }

  struct IdCase {
    std::optional<std::string> raw;
    std::optional<std::int32_t> id;
  };
  // Ids are signed, so unlike the counts "-0" is accepted and gives 0. Values outside the signed
  // 32-bit range are refused, not clamped.
  const IdCase ids[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"32", 32},
      {" +32 ", 32},
      {"-1", -1},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"-", std::nullopt},
      {"3.0", std::nullopt},
      {kNotUtf8, std::nullopt},
  };
  for (const auto& c : ids) {
    EXPECT_EQ(parse_token_id(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt), c.id)
        << c.raw.value_or("<unset>");
  }
}

TEST(EnvValues, ExactFlagTakesTheWordsAsWritten) {
  struct Case {
    std::optional<std::string> raw;
    bool value;
  };
  // The same words that env_flag_value accepts, but without trimming or ignoring case: "TRUE" and
  // " yes " are false here. There is no third answer, so unset and unknown text are false too.
  const Case cases[] = {{std::nullopt, false}, {"1", true},      {"on", true}, {"yes", true}, {"true", true},
                        {"TRUE", false},       {" yes ", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    Env env;
    if (c.raw) env["X"] = *c.raw;
    EXPECT_EQ(env_exact_flag("X", environment_from(env)), c.value) << c.raw.value_or("<unset>");
  }
}

// These readers take the lookup as an argument and belong to no set, so each call reads the
// variable afresh.
TEST(PerCallValues, FollowTheEnvironmentOnEveryCall) {
  struct Case {
    const char* name;
    Env env;
    std::function<void(const EnvLookup&)> check;
  };
  // A value that is too small is handled in two ways: an encoder window of 0 is raised to 1, but
  // 31 realtime frames, below the minimum of 32, fall back to the default of 96. A cache limit of
  // 0 means no limit value at all.
  const Case cases[] = {
      {"cache limit default", {}, [](const EnvLookup& e) { EXPECT_EQ(mlx_cache_limit_mb(e), 128u); }},
      {"cache limit 0",
       {{"PARLY_VOXPARLY_CACHE_LIMIT_MB", "0"}},
       [](const EnvLookup& e) { EXPECT_EQ(mlx_cache_limit_mb(e), std::nullopt); }},
      {"cache limit 512",
       {{"PARLY_VOXPARLY_CACHE_LIMIT_MB", " 512 "}},
       [](const EnvLookup& e) { EXPECT_EQ(mlx_cache_limit_mb(e), 512u); }},
      {"cache limit junk",
       {{"PARLY_VOXPARLY_CACHE_LIMIT_MB", "lots"}},
       [](const EnvLookup& e) { EXPECT_EQ(mlx_cache_limit_mb(e), 128u); }},
      {"encoder window from the variable",
       {{"PARLY_MLX_ENCODER_SLIDING_WINDOW_TOKENS", "500"}},
       [](const EnvLookup& e) { EXPECT_EQ(encoder_sliding_window(100, e), 500u); }},
      {"encoder window variable 0",
       {{"PARLY_MLX_ENCODER_SLIDING_WINDOW_TOKENS", "0"}},
       [](const EnvLookup& e) { EXPECT_EQ(encoder_sliding_window(100, e), 1u); }},
      {"encoder window from a small model window",
       {},
       [](const EnvLookup& e) { EXPECT_EQ(encoder_sliding_window(100, e), 100u); }},
      {"encoder window capped model window",
       {},
       [](const EnvLookup& e) {
         // The cap of 240 applies to the model's window only; the variable's 500 in an earlier row
         // passes uncapped. 750 becomes 240, and 239 stays as it is.
         EXPECT_EQ(encoder_sliding_window(750, e), 240u);
         EXPECT_EQ(encoder_sliding_window(240, e), 240u);
         EXPECT_EQ(encoder_sliding_window(239, e), 239u);
       }},
      {"encoder window without a model window",
       {{"PARLY_MLX_ENCODER_SLIDING_WINDOW_TOKENS", "x"}},
       [](const EnvLookup& e) { EXPECT_EQ(encoder_sliding_window(std::nullopt, e), 240u); }},
      {"encoder window model window 0", {}, [](const EnvLookup& e) { EXPECT_EQ(encoder_sliding_window(0, e), 1u); }},
      {"realtime frames default", {}, [](const EnvLookup& e) { EXPECT_EQ(realtime_encoder_window_frames(e), 96u); }},
      {"realtime frames below 32",
       {{"PARLY_VOXPARLY_REALTIME_ENCODER_WINDOW_FRAMES", "31"}},
       [](const EnvLookup& e) { EXPECT_EQ(realtime_encoder_window_frames(e), 96u); }},
      {"realtime frames 32",
       {{"PARLY_VOXPARLY_REALTIME_ENCODER_WINDOW_FRAMES", "32"}},
       [](const EnvLookup& e) { EXPECT_EQ(realtime_encoder_window_frames(e), 32u); }},
      {"histogram file trimmed",
       {{"PARLY_VOXPARLY_TOKEN_HISTOGRAM_FILE", "  /tmp/h.jsonl \n"}},
       [](const EnvLookup& e) { EXPECT_EQ(token_histogram_file(e), std::filesystem::path("/tmp/h.jsonl")); }},
      {"histogram file blank",
       {{"PARLY_VOXPARLY_TOKEN_HISTOGRAM_FILE", " \t"}},
       [](const EnvLookup& e) { EXPECT_EQ(token_histogram_file(e), std::nullopt); }},
      {"histogram file unset", {}, [](const EnvLookup& e) { EXPECT_EQ(token_histogram_file(e), std::nullopt); }},
      {"diagnostic flags",
       {{"PARLY_VOXPARLY_LOG_TOKEN_HISTOGRAM", "1"},
        {"PARLY_VOXPARLY_SPEC_TRACE", "yes"},
        {"PARLY_VOXPARLY_SPEC_EVAL_AFTER_TRIM", "TRUE"},
        {"PARLY_VOXPARLY_SPEC_DRY_RUN", "on"}},
       [](const EnvLookup& e) {
         // The four variables use different on words, so this also shows that the flags ignore
         // case.
         EXPECT_TRUE(log_token_histogram(e));
         EXPECT_TRUE(speculative_trace(e));
         EXPECT_TRUE(speculative_eval_after_trim(e));
         EXPECT_TRUE(speculative_dry_run(e));
       }},
      {"diagnostic flags default off",
       {},
       [](const EnvLookup& e) {
         EXPECT_FALSE(log_token_histogram(e));
         EXPECT_FALSE(speculative_trace(e));
         EXPECT_FALSE(speculative_eval_after_trim(e));
         EXPECT_FALSE(speculative_dry_run(e));
       }},
  };
  for (const auto& c : cases) {
    // The checks are separate functions that do not know the row, so the trace adds its name to
    // their failure messages.
    SCOPED_TRACE(c.name);
    c.check(environment_from(c.env));
  }
}

TEST(PerCallValues, ReadTheProcessEnvironmentByDefault) {
  // A variable no other code reads, set only for this test.
  const char* name = "PARLY_VOXPARLY_REALTIME_ENCODER_WINDOW_FRAMES";
  const char* saved = std::getenv(name);
  // Copied into a string before the first setenv, which may change or release the text that getenv
  // pointed to.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv(name, "64", 1);
  // Called without a lookup, so the default one is used, which reads the process environment.
  EXPECT_EQ(realtime_encoder_window_frames(), 64u);
  ::setenv(name, "128", 1);
  // A second value in the same process shows that nothing was kept from the first call.
  EXPECT_EQ(realtime_encoder_window_frames(), 128u);
  // The environment outlives the test, so it is put back. A variable that was absent is removed
  // again and not set to empty text, which the readers can tell apart. The checks above are
  // EXPECTs, so a failure does not skip this step.
  if (previous) {
    ::setenv(name, previous->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace
