// The three command trees of parly-serve as data, and their conversion into typed records. The
// names, value names, help texts, defaults and value sets here are the program's interface: the
// supervising application and the client pass these options verbatim.
#include "common/try.h"
#include "serve/cli.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>

namespace serve {

// These words are the ones listed in kBackendValues and matched by backend_from, so the three
// places change together. The `placeholder` enumerator is spelled "burn" on the command line.
std::string_view to_string(BackendChoice choice) {
  switch (choice) {
    case BackendChoice::auto_:
      return "auto";
    case BackendChoice::voxparly:
      return "voxparly";
    case BackendChoice::dedazu:
      return "dedazu";
    case BackendChoice::placeholder:
      return "burn";
  }
  // Reached only by a value outside the enumerators; a non-void function must not run off its end.
  return "auto";
}

std::string_view to_string(ServeMode mode) {
  return mode == ServeMode::batch ? "batch" : "live";
}

std::string_view to_string(ModelQualitySetting setting) {
  switch (setting) {
    case ModelQualitySetting::auto_:
      return "auto";
    case ModelQualitySetting::balanced:
      return "balanced";
    case ModelQualitySetting::enhanced:
      return "enhanced";
  }
  return "auto";
}

namespace cli {

// With max 65535, "+80" gives 80, while "65536", "-1", "8 0" and "+" alone give nothing. Callers
// choose the range through max, so a later narrowing cast loses no bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // std::from_chars does not take a leading plus, so one is removed by hand. "++5" still fails,
  // because the second plus is not a digit.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond 64 bits is reported through ec and is not wrapped, so 18446744073709551616 is
  // refused even when max is UINT64_MAX.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

namespace {

// Float text as a float reader takes it: optional sign ("+" too), decimal or exponent forms,
// "inf"/"infinity"/"nan" in any case; no blanks. Values beyond the range become infinite or zero.
template <typename T>
std::optional<T> parse_float(std::string_view text) {
  // The sign is taken off here and put back on return, because std::from_chars accepts a minus but
  // no plus. `body` is the text without its sign.
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Refuses a second sign. Without this, "--1" would pass "-1" on to from_chars, be negated again
  // and come out as 1.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  // A NaN may carry a payload in parentheses in the syntax from_chars follows, so "nan(1)" is
  // turned away here, and hex text is refused before any conversion.
  if (body.find_first_of("xX(") != std::string_view::npos) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Tested before the range error: from_chars also sets end past the whole number when it is out
  // of range, so "1e999abc" is refused as text and not read as infinity.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves value untouched when out of range, which does not tell too large from too
    // small. strtod does: for a double, "1e400" gives infinity and "1e-400" gives zero. It needs a
    // terminated string, which a view does not promise, hence the copy.
    const std::string copy(body);
    value = static_cast<T>(std::strtod(copy.c_str(), nullptr));
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The check functions return nothing for an accepted value and the refusal text otherwise. Two
// passes separate the messages: "70000" passes the first and fails the second, giving "70000 is
// not in 0..=65535".
std::optional<std::string> check_u16(std::string_view v) {
  if (!parse_unsigned(v, UINT64_MAX)) return std::string("invalid digit found in string");
  if (!parse_unsigned(v, 65535)) return fmt::format("{} is not in 0..=65535", v);
  return std::nullopt;
}

// Works in two passes like check_u16: "5000000000" is a valid 64-bit number but is above
// 4294967295, so it gets the size message.
std::optional<std::string> check_u32(std::string_view v) {
  if (!parse_unsigned(v, UINT64_MAX)) return std::string("invalid digit found in string");
  if (!parse_unsigned(v, std::numeric_limits<std::uint32_t>::max()))
    return std::string("number too large to fit in target type");
  return std::nullopt;
}

// Empty text and wrong characters are ruled out first, so a failure of parse_unsigned at the end
// can only mean a number above 64 bits.
std::optional<std::string> check_u64(std::string_view v) {
  if (v.empty() || v == "+") return std::string("cannot parse integer from empty string");
  std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
  }
  if (!parse_unsigned(v, UINT64_MAX)) return std::string("number too large to fit in target type");
  return std::nullopt;
}

// Checks the form only: "-1", "inf" and "nan" are accepted, so code that uses the parsed number
// cannot assume it is finite or positive.
std::optional<std::string> check_f32(std::string_view v) {
  if (!parse_float<float>(v)) return std::string("invalid float literal");
  return std::nullopt;
}

std::optional<std::string> check_f64(std::string_view v) {
  if (!parse_float<double>(v)) return std::string("invalid float literal");
  return std::nullopt;
}

// A word added here also needs a branch in backend_from; without one it would be accepted on the
// command line and then turn into auto_.
constexpr std::array<std::string_view, 4> kBackendValues = {"auto", "voxparly", "dedazu", "burn"};
constexpr std::array<std::string_view, 2> kModeValues = {"live", "batch"};
constexpr std::array<std::string_view, 3> kSettingValues = {"auto", "balanced", "enhanced"};
constexpr std::array<std::string_view, 2> kBoolValues = {"true", "false"};

// The array size is written out and must grow with the list: too small does not compile, too large
// leaves an empty entry at the end. Entries without a value_name are switches, read with flag();
// the others are read with value(). Default texts repeat the initial values of the Cli members, so
// change both together.
const std::array<OptionSpec, 11> kStartOptions = {{
    {.name = "host",
     .value_name = "HOST",
     .help = "Host interface to bind",
     .default_text = parly::common::kDefaultServerHost},
    {.name = "port",
     .value_name = "PORT",
     .help = "TCP port to bind",
     .default_text = parly::common::kDefaultServerPortText,
     .check = check_u16},
    {.name = "model", .value_name = "MODEL", .help = "Model id reported via /v1/models", .default_text = "model-4bit"},
    {.name = "model-dir",
     .value_name = "MODEL_DIR",
     .help = "Optional local model directory (used to discover artifacts like tekken.json)"},
    {.name = "backend",
     .value_name = "BACKEND",
     .help = "Backend runtime",
     .default_text = "auto",
     .possible_values = kBackendValues},
    {.name = "temperature",
     .value_name = "TEMPERATURE",
     .help = "Voxtral/decoder temperature (recommendation: 0.0)",
     .default_text = "0",
     .check = check_f32},
    {.name = "mode",
     .value_name = "MODE",
     .help = "Realtime transcription mode",
     .default_text = "live",
     .possible_values = kModeValues},
    {.name = "transcription-delay-ms",
     .value_name = "TRANSCRIPTION_DELAY_MS",
     .help = "Voxtral realtime transcription delay in ms. Valid values: multiples of 80 from 80..=1200, or 2400. "
             "If omitted, uses tekken audio setting when available, otherwise 480",
     .check = check_u32},
    {.name = "tekken-path",
     .value_name = "TEKKEN_PATH",
     .help = "Optional path to tekken.json for tokenizer/prompt metadata"},
    {.name = "api-key",
     .value_name = "API_KEY",
     .help = "Optional static API key. If set, clients must send Authorization: Bearer <key>"},
    {.name = "json", .help = "Emit machine-readable startup metadata and diagnostics where supported"},
}};

// The only one of the three trees that sets a version.
const CommandSpec kStart = {
    .name = "parly-serve",
    .about = "Local realtime ASR server for Parly",
    .version = kServeVersion,
    .options = kStartOptions,
};

// The switch is read once in parse_model_cli, ahead of the choice of subcommand, so it fills
// ModelCli::json whichever subcommand was given.
const std::array<OptionSpec, 1> kModelOptions = {{
    {.name = "json", .help = "Emit machine-readable JSON output", .global = true},
}};

const std::array<OptionSpec, 2> kPlanOptions = {{
    {.name = "setting",
     .value_name = "SETTING",
     .help = "Desired model quality setting",
     .default_text = "auto",
     .possible_values = kSettingValues},
    {.name = "recording", .help = "Treat recording as active, blocking activation in the plan"},
}};

// Each entry names at most one rival. The clash between 4bit and mxfp8 is therefore declared on
// the mxfp8 entry, since 4bit already names fp; fp and mxfp8 are not declared as rivals.
const std::array<OptionSpec, 9> kDownloadOptions = {{
    {.name = "force", .help = "Force redownload even if cache exists"},
    {.name = "fp", .help = "Download full precision variant (default is 4-bit)", .conflicts_with = "4bit"},
    {.name = "4bit", .help = "Download 4-bit variant (explicit; same as default behavior)", .conflicts_with = "fp"},
    {.name = "mxfp8", .help = "Convert the downloaded release to MXFP8 (the enhanced tier)", .conflicts_with = "4bit"},
    {.name = "keep-release", .help = "Keep the downloaded release files in the cache after converting them"},
    {.name = "model", .value_name = "MODEL", .help = "Custom HuggingFace model repo ID. For development only"},
    {.name = "mirror-model-id",
     .value_name = "MIRROR_MODEL_ID",
     .help = "Parly mirror model id. Defaults to model-4bit when no HuggingFace option is used"},
    {.name = "mirror-model-version",
     .value_name = "MIRROR_MODEL_VERSION",
     .help = "Parly mirror model version. Defaults to v1 when no HuggingFace option is used"},
    {.name = "no-activate", .help = "Download and verify without changing the active cached model"},
}};

// Here 4bit and mxfp8 name each other, and only mxfp8 is carried into the record. The 4bit switch
// spells out the default and has no field of its own.
const std::array<OptionSpec, 4> kConvertOptions = {{
    {.name = "4bit",
     .help = "Quantise linear weights to 4-bit affine in groups of 64 (the default)",
     .conflicts_with = "mxfp8"},
    {.name = "mxfp8", .help = "Quantise linear weights to MXFP8", .conflicts_with = "4bit"},
    {.name = "name",
     .value_name = "NAME",
     .help = "Model directory name under ~/.cache/parly/models (model-4bit or model-mxfp8 by default)"},
    {.name = "no-activate", .help = "Convert and verify without changing the active cached model"},
}};

const std::array<PositionalSpec, 1> kConvertArgs = {{
    {.value_name = "RELEASE_FOLDER",
     .help = "Folder of the model's public release (params.json, tekken.json, consolidated.safetensors)",
     .required = true},
}};

const std::array<PositionalSpec, 1> kSetArgs = {{
    {.value_name = "NAME", .help = "Model directory name under ~/.cache/parly/models", .required = true},
}};

// The name is optional because `all` can be given instead. The tree does not tie the two together,
// so the Clear record can carry both or neither.
const std::array<PositionalSpec, 1> kClearArgs = {{
    {.value_name = "NAME", .help = "Model directory name under ~/.cache/parly/models", .required = false},
}};

const std::array<OptionSpec, 1> kClearOptions = {{
    {.name = "all", .help = "Delete all cached models"},
}};

// The names must match the strings compared in parse_model_cli. An array used here has to be
// defined above it, which is why the tree is built from the leaves up.
const std::array<CommandSpec, 7> kModelSubcommands = {{
    {.name = "list", .about = "List cached models and active selection"},
    {.name = "plan",
     .about = "Plan target, downloads, and activation from cached models and machine resources",
     .options = kPlanOptions},
    {.name = "ui-policy", .about = "Report the server-owned UI policy for the model-tier controls"},
    {.name = "download", .about = "Download model artifacts into parly cache", .options = kDownloadOptions},
    {.name = "convert",
     .about = "Convert a model release folder into the engine's layout in parly cache",
     .options = kConvertOptions,
     .positionals = kConvertArgs},
    {.name = "set", .about = "Set active cached model by name", .positionals = kSetArgs},
    {.name = "clear", .about = "Delete cached model(s)", .options = kClearOptions, .positionals = kClearArgs},
}};

// A subcommand is required because parse_model_cli always has to choose one alternative of
// ModelCommand and has none that means "no command".
const CommandSpec kModel = {
    .name = "parly-serve",
    .about = "Manage parly-serve model cache",
    .options = kModelOptions,
    .subcommands = kModelSubcommands,
    .subcommand_required = true,
    .help_when_empty = true,
};

// The RTF targets, the duration cap and redact-text have no default text, so their record fields
// stay empty when the option is left out, and a reader can tell "not given" from a value typed by
// the user.
const std::array<OptionSpec, 15> kCalibrateOptions = {{
    {.name = "json", .help = "Emit machine-readable JSON output"},
    {.name = "fixture", .value_name = "FIXTURE", .help = "Optional bundled or development calibration fixture WAV"},
    {.name = "mock", .help = "Use deterministic in-process mock measurements instead of loading a model"},
    {.name = "fast-live-rtf",
     .value_name = "FAST_LIVE_RTF",
     .help = "Fast live RTF target for calibration",
     .check = check_f64},
    {.name = "steady-live-rtf",
     .value_name = "STEADY_LIVE_RTF",
     .help = "Steady live RTF budget for calibration",
     .check = check_f64},
    {.name = "stable-live-rtf",
     .value_name = "STABLE_LIVE_RTF",
     .help = "Stable live RTF budget for calibration",
     .check = check_f64},
    {.name = "safe-live-rtf",
     .value_name = "SAFE_LIVE_RTF",
     .help = "Safe live RTF budget for calibration",
     .check = check_f64},
    {.name = "max-duration-ms",
     .value_name = "MAX_DURATION_MS",
     .help = "Wall-clock calibration cap in milliseconds",
     .check = check_u64},
    {.name = "redact-text",
     .value_name = "REDACT_TEXT",
     .help = "Keep calibration output text-redacted",
     .possible_values = kBoolValues},
    {.name = "model",
     .value_name = "MODEL",
     .help = "Model id reported in calibration output",
     .default_text = "model-4bit"},
    {.name = "model-dir", .value_name = "MODEL_DIR", .help = "Optional local model directory"},
    {.name = "backend",
     .value_name = "BACKEND",
     .help = "Backend runtime",
     .default_text = "auto",
     .possible_values = kBackendValues},
    {.name = "temperature",
     .value_name = "TEMPERATURE",
     .help = "Voxtral/decoder temperature",
     .default_text = "0",
     .check = check_f32},
    {.name = "transcription-delay-ms",
     .value_name = "TRANSCRIPTION_DELAY_MS",
     .help = "Voxtral realtime transcription delay in ms",
     .check = check_u32},
    {.name = "tekken-path",
     .value_name = "TEKKEN_PATH",
     .help = "Optional path to tekken.json for tokenizer/prompt metadata"},
}};

const CommandSpec kCalibrateLive = {
    .name = "parly-serve",
    .about = "Calibrate live realtime cadence",
    .options = kCalibrateOptions,
};

// A missing option and the word "auto" both end as auto_.
BackendChoice backend_from(const std::optional<std::string>& text) {
  if (!text) return BackendChoice::auto_;
  if (*text == "voxparly") return BackendChoice::voxparly;
  if (*text == "dedazu") return BackendChoice::dedazu;
  if (*text == "burn") return BackendChoice::placeholder;
  return BackendChoice::auto_;
}

// The checks above already accepted every value, so these conversions cannot miss.
std::optional<std::uint32_t> u32_from(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The dereference depends on check_u32 being set on the option. Reading an option without that
  // check through this function could dereference an empty optional.
  return static_cast<std::uint32_t>(*parse_unsigned(*text, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<double> f64_from(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The optional is passed on as it is, so unlike u32_from this does not depend on an earlier
  // check: text that does not convert gives nothing.
  return parse_f64(*text);
}

// Falls back to 0, the same value as the temperature default in both records and in the option
// tables.
float f32_from(const std::optional<std::string>& text) {
  return text ? parse_f32(*text).value_or(0.0f) : 0.0f;
}

// Only converts the text; whether the file or folder exists is not looked at here.
std::optional<std::filesystem::path> path_from(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

}  // namespace

// parse_float is a template local to this file, so these two functions are how the rest of the
// program reaches it.
std::optional<float> parse_f32(std::string_view text) {
  return parse_float<float>(text);
}
std::optional<double> parse_f64(std::string_view text) {
  return parse_float<double>(text);
}

// The tree has static storage, so the returned reference stays valid after the call and nothing is
// copied.
const CommandSpec& start_command() {
  return kStart;
}
const CommandSpec& model_command() {
  return kModel;
}
const CommandSpec& calibrate_live_command() {
  return kCalibrateLive;
}

// Help, version and refusals leave at the first line as a CliExit, so the code after it handles
// only arguments that the parser accepted.
std::expected<Cli, CliExit> parse_start_cli(std::span<const std::string> args) {
  PARLY_TRY(parsed, parse_args(kStart, args));
  const ParsedArgs& p = *parsed;
  Cli cli;
  // value_or falls back to the member's own initial value, so a missing text leaves the default
  // from the record in place.
  cli.host = p.value("host").value_or(cli.host);
  // check_u16 has already accepted the text, so the dereference holds, and the limit of 65535
  // makes the cast lossless. "+8080" gives 8080, and 0 is let through.
  if (auto port = p.value("port")) cli.port = static_cast<std::uint16_t>(*parse_unsigned(*port, 65535));
  cli.model = p.value("model").value_or(cli.model);
  cli.model_dir = path_from(p.value("model-dir"));
  cli.backend = backend_from(p.value("backend"));
  cli.temperature = f32_from(p.value("temperature"));
  // An absent value compares unequal to "batch", so it gives live mode.
  cli.mode = p.value("mode") == "batch" ? ServeMode::batch : ServeMode::live;
  // Any 32-bit number gets this far, 100 for example; the list of valid delays in the help text is
  // not applied by this parser.
  cli.transcription_delay_ms = u32_from(p.value("transcription-delay-ms"));
  cli.tekken_path = path_from(p.value("tekken-path"));
  cli.api_key = p.value("api-key");
  cli.json = p.flag("json");
  return cli;
}

std::expected<ModelCli, CliExit> parse_model_cli(std::span<const std::string> args) {
  // The usage lines name the command as typed: "parly-serve model ...".
  std::vector<std::string> named(args.begin(), args.end());
  // Guarantees that named[0] exists before it is changed below.
  if (named.empty()) named.emplace_back("parly-serve");
  // Changes the copy, since the caller's strings are const. With "/opt/parly-serve" as the first
  // argument, the parser sees "/opt/parly-serve model".
  named[0] += " model";
  PARLY_TRY(parsed, parse_args(kModel, named));
  const ParsedArgs& p = *parsed;
  ModelCli out;
  out.json = p.flag("json");
  if (p.subcommand == "list") {
    out.command = model_command::List{};
  } else if (p.subcommand == "plan") {
    model_command::Plan plan;
    const auto setting = p.value("setting");
    // "auto" needs no branch, because Plan::setting starts as auto_. The words must stay equal to
    // those in kSettingValues.
    if (setting == "balanced") plan.setting = ModelQualitySetting::balanced;
    if (setting == "enhanced") plan.setting = ModelQualitySetting::enhanced;
    plan.recording = p.flag("recording");
    out.command = plan;
  } else if (p.subcommand == "ui-policy") {
    out.command = model_command::UiPolicy{};
  } else if (p.subcommand == "download") {
    // Designated initialisers must follow the order in which the struct declares its members, so a
    // field added to Download goes in the same place here.
    out.command = model_command::Download{
        .force = p.flag("force"),
        .fp = p.flag("fp"),
        .four_bit = p.flag("4bit"),
        .model = p.value("model"),
        .mirror_model_id = p.value("mirror-model-id"),
        .mirror_model_version = p.value("mirror-model-version"),
        .no_activate = p.flag("no-activate"),
        .mxfp8 = p.flag("mxfp8"),
        .keep_release = p.flag("keep-release"),
    };
  } else if (p.subcommand == "convert") {
    // The folder is a required positional, so the empty fallback only avoids dereferencing an
    // optional. With mxfp8 false the record already means 4-bit.
    out.command = model_command::Convert{
        .release_dir = std::filesystem::path(p.positional(0).value_or("")),
        .mxfp8 = p.flag("mxfp8"),
        .name = p.value("name"),
        .no_activate = p.flag("no-activate"),
    };
  } else if (p.subcommand == "set") {
    out.command = model_command::Set{.name = p.positional(0).value_or("")};
  } else {
    // The last branch does not test the name. A subcommand added to kModelSubcommands needs its
    // own branch above this one, or it would be turned into a request to delete cached models.
    out.command = model_command::Clear{.name = p.positional(0), .all = p.flag("all")};
  }
  return out;
}

std::expected<CalibrateLiveCli, CliExit> parse_calibrate_live_cli(std::span<const std::string> args) {
  PARLY_TRY(parsed, parse_args(kCalibrateLive, args));
  const ParsedArgs& p = *parsed;
  CalibrateLiveCli out;
  out.json = p.flag("json");
  out.fixture = path_from(p.value("fixture"));
  out.mock = p.flag("mock");
  // The four targets are converted one by one and are not compared with each other here, so their
  // relative order is not guaranteed by this record.
  out.fast_live_rtf = f64_from(p.value("fast-live-rtf"));
  out.steady_live_rtf = f64_from(p.value("steady-live-rtf"));
  out.stable_live_rtf = f64_from(p.value("stable-live-rtf"));
  out.safe_live_rtf = f64_from(p.value("safe-live-rtf"));
  // The only limit is the 64-bit range. Zero is kept as a value and stays distinct from an absent
  // option.
  if (auto cap = p.value("max-duration-ms")) out.max_duration_ms = parse_unsigned(*cap, UINT64_MAX);
  // Gives three states: empty when not given, true for "true", and false for the only other word
  // that kBoolValues lists.
  if (auto redact = p.value("redact-text")) out.redact_text = (*redact == "true");
  out.model = p.value("model").value_or(out.model);
  out.model_dir = path_from(p.value("model-dir"));
  out.backend = backend_from(p.value("backend"));
  out.temperature = f32_from(p.value("temperature"));
  out.transcription_delay_ms = u32_from(p.value("transcription-delay-ms"));
  out.tekken_path = path_from(p.value("tekken-path"));
  return out;
}

}  // namespace cli
}  // namespace serve
