// The parly-cli command tree as data, and its conversion into the typed record. Help texts, value
// names and value sets here are the program's interface: the desktop application and scripts pass
// these words verbatim.
#include "main/cli.h"

#include <array>

namespace cli {
namespace {

using parly::common::cli::CommandSpec;
using parly::common::cli::OptionSpec;
using parly::common::cli::ParsedArgs;
using parly::common::cli::PositionalSpec;

// transcribe_from tests for "batch" alone and takes every other word as live, so a third value
// added here also needs its own case there and in to_string.
constexpr std::array<std::string_view, 2> kModeValues = {"live", "batch"};

// parse reads these two by the same strings and puts them in Cli itself, outside the command, so a
// renamed entry must be renamed there too.
const std::array<OptionSpec, 2> kGlobalOptions = {{
    {.name = "json", .help = "Emit machine-readable output where supported", .global = true},
    {.name = "profile", .help = "Emit simple profiling timing where supported", .global = true},
}};

// input
const std::array<OptionSpec, 1> kInputSetOptions = {{
    {.name = "name", .value_name = "NAME", .help = "Exact input device name"},
}};
// The ID and --name are two ways to say the same thing: either one satisfies the command, and both
// together are a conflict. "name" here refers to the entry in kInputSetOptions, so the two tables
// must keep that word in step.
const std::array<PositionalSpec, 1> kInputSetArgs = {{
    {.value_name = "ID",
     .help = "Device ID from `input list`, or `default`",
     .required = true,
     .required_unless = "name",
     .conflicts_with = "name"},
}};
// input_from matches "show" and "list" and treats what is left as "set". A fourth entry without
// its own branch there would turn into a Set.
const std::array<CommandSpec, 3> kInputSubcommands = {{
    {.name = "show", .about = "Show current configured input device"},
    {.name = "list", .about = "List available input devices and IDs"},
    {.name = "set",
     .about = "Set input device by ID from `input list`, or by exact name with --name",
     .options = kInputSetOptions,
     .positionals = kInputSetArgs},
}};

// transcribe
const std::array<OptionSpec, 5> kTranscribeStartOptions = {{
    {.name = "background", .help = "Run in background mode without attaching live terminal preview", .alias = "bg"},
    {.name = "debug", .help = "Print live debug diagnostics (event/commit counters) while attached"},
    {.name = "debug-json", .help = "Emit compact JSON lines for each newly seen realtime event"},
    {.name = "mode",
     .value_name = "MODE",
     .help = "Transcription mode override for this session",
     .possible_values = kModeValues},
    {.name = "hook-mode",
     .value_name = "HOOK_MODE",
     .help = "Hook mode for start hooks, e.g. live_insert maps to transcribe.start_live_insert"},
}};
const std::array<OptionSpec, 1> kTranscribeStatusOptions = {{
    {.name = "no-debug", .help = "Omit heavy realtime debug details from JSON output"},
}};
const std::array<OptionSpec, 1> kTranscribeStreamOptions = {{
    {.name = "jsonl", .help = "Emit newline-delimited JSON events"},
}};
// The value is looked up under the long name, "output"; the short form is just another spelling
// and has no lookup of its own.
const std::array<OptionSpec, 2> kTranscribeFileOptions = {{
    {.name = "output",
     .value_name = "OUTPUT",
     .help = "Write transcript or JSON response to a file instead of stdout",
     .short_name = 'o'},
    {.name = "language", .value_name = "LANGUAGE", .help = "Optional language hint passed to the server"},
}};
const std::array<PositionalSpec, 1> kTranscribeFileArgs = {{
    {.value_name = "PATH", .help = "Audio file to transcribe", .required = true},
}};
// Neither required nor limited to a value set, unlike --mode of start: the word selects a hook by
// name, so it travels on as typed, and its absence stays visible as an empty optional.
const std::array<PositionalSpec, 1> kTranscribeStopArgs = {{
    {.value_name = "MODE", .help = "Optional mode, e.g. copy, insert, slack"},
}};
const std::array<CommandSpec, 7> kTranscribeSubcommands = {{
    {.name = "start", .about = "Begin realtime transcription capture", .options = kTranscribeStartOptions},
    {.name = "status", .about = "Show active transcription state", .options = kTranscribeStatusOptions},
    {.name = "stream",
     .about = "Stream live transcription updates as JSON lines without running hooks",
     .options = kTranscribeStreamOptions},
    {.name = "pause", .about = "Pause microphone input while keeping an opt-in live stream paused"},
    {.name = "resume", .about = "Resume microphone input for an opt-in input pause"},
    {.name = "file",
     .about = "Transcribe an existing audio file",
     .options = kTranscribeFileOptions,
     .positionals = kTranscribeFileArgs},
    {.name = "stop",
     .about = "Stop transcription capture; mode is optional and maps to transcribe.stop_<mode> hooks",
     .positionals = kTranscribeStopArgs},
}};

// config
const std::array<PositionalSpec, 1> kConfigKeyArgs = {{
    {.value_name = "KEY", .help = "Config key in dot notation", .required = true},
}};
// Order is meaning here: config_from takes index 0 as the key and index 1 as the value.
const std::array<PositionalSpec, 2> kConfigSetArgs = {{
    {.value_name = "KEY", .help = "Config key in dot notation", .required = true},
    {.value_name = "VALUE", .help = "Value to store", .required = true},
}};
// The flag just travels beside the text. config_from hands over the value as an unparsed string
// either way.
const std::array<OptionSpec, 1> kConfigSetOptions = {{
    {.name = "json-value", .help = "Parse value as JSON instead of raw string"},
}};
const std::array<CommandSpec, 5> kConfigSubcommands = {{
    {.name = "path", .about = "Print active config file path"},
    {.name = "show", .about = "Show merged config values"},
    {.name = "get", .about = "Get one config key by dot path", .positionals = kConfigKeyArgs},
    {.name = "set",
     .about = "Set one config key by dot path",
     .options = kConfigSetOptions,
     .positionals = kConfigSetArgs},
    {.name = "unset", .about = "Remove one config key by dot path", .positionals = kConfigKeyArgs},
}};

// serve
const std::array<PositionalSpec, 1> kServeArgs = {{
    {.value_name = "ARGS", .help = "Arguments forwarded to parly-serve unchanged", .trailing = true},
}};

// Each group names a table defined above it, so a new subcommand table has to come before this
// one. The three groups require a subcommand, which is what lets the conversion functions read a
// second word. serve turns its own help flag off so that --help can be forwarded with the other
// arguments.
const std::array<CommandSpec, 10> kVerbs = {{
    {.name = "start", .about = "Start the parly daemon"},
    {.name = "stop", .about = "Stop the parly daemon"},
    {.name = "status", .about = "Show daemon status"},
    {.name = "doctor", .about = "Run health and environment checks"},
    {.name = "reload", .about = "Reload runtime configuration"},
    {.name = "input",
     .about = "Manage input devices",
     .subcommands = kInputSubcommands,
     .subcommand_required = true,
     .help_when_no_subcommand = true},
    {.name = "transcribe",
     .about = "Manage transcription lifecycle",
     .subcommands = kTranscribeSubcommands,
     .subcommand_required = true,
     .help_when_no_subcommand = true},
    {.name = "config",
     .about = "Manage configuration",
     .subcommands = kConfigSubcommands,
     .subcommand_required = true,
     .help_when_no_subcommand = true},
    {.name = "serve", .about = "Pass through to parly-serve binary", .positionals = kServeArgs, .help_flag = false},
    {.name = "__daemon", .about = "Internal daemon entrypoint (not for users)", .hidden = true},
}};

// The waits every verb is bounded by (daemon/protocol.h, server_client/server_client.cpp).
constexpr std::string_view kTimeLimits =
    "Time limits: a request to the daemon waits up to 5 s to connect and 60 s for the reply (transcribe stop: "
    "660 s, room for its fallback upload of at most 600 s and its hooks); transcribe file waits up to 10 s to "
    "connect to the server and 600 s for the whole upload.";

// The root of the tree. parse works from this same object that command_tree hands out, so what is
// described and what is accepted come from one place.
const CommandSpec kTree = {
    .name = kProgramName,
    .about = "A real-time CLI transcription tool",
    .after_help = kTimeLimits,
    .version = kVersion,
    .options = kGlobalOptions,
    .subcommands = kVerbs,
    .subcommand_required = true,
    .help_when_empty = true,
    .help_when_no_subcommand = true,
};

// Level 0 is the verb and level 1 its subcommand: for `input list`, word(p, 0) is "input" and
// word(p, 1) is "list".
std::string word(const ParsedArgs& p, std::size_t level) {
  // A level past the end gives an empty string instead of reading out of range. An empty word
  // matches no branch, so it ends up at the caller's final return.
  return level < p.command_path.size() ? p.command_path[level] : std::string();
}

InputCommand input_from(const ParsedArgs& p) {
  const std::string sub = word(p, 1);
  if (sub == "show") return input_command::Show{};
  if (sub == "list") return input_command::List{};
  // Both fields are filled without checking which was given; the rules in kInputSetArgs decide
  // that. `input set default` gives id "default" and no name, and `input set --name Mic` the
  // reverse.
  return input_command::Set{.id = p.positional(0), .name = p.value("name")};
}

// Keeps "not given" apart from "given": a missing option stays nullopt and does not become an
// empty path.
std::optional<std::filesystem::path> path_from(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

TranscribeCommand transcribe_from(const ParsedArgs& p) {
  const std::string sub = word(p, 1);
  if (sub == "start") {
    std::optional<TranscribeMode> mode;
    // Without --mode the optional stays empty, so the receiver can tell "no override" from an
    // explicit "live".
    if (const auto text = p.value("mode")) mode = *text == "batch" ? TranscribeMode::batch : TranscribeMode::live;
    return transcribe_command::Start{.background = p.flag("background"),
                                     .debug = p.flag("debug"),
                                     .debug_json = p.flag("debug-json"),
                                     .mode = mode,
                                     .hook_mode = p.value("hook-mode")};
  }
  if (sub == "status") return transcribe_command::Status{.no_debug = p.flag("no-debug")};
  if (sub == "stream") return transcribe_command::Stream{.jsonl = p.flag("jsonl")};
  if (sub == "pause") return transcribe_command::Pause{};
  if (sub == "resume") return transcribe_command::Resume{};
  if (sub == "file") {
    // The path is a required positional, so the empty fallback merely spares an unchecked
    // dereference of the optional.
    return transcribe_command::File{.path = std::filesystem::path(p.positional(0).value_or("")),
                                    .output = path_from(p.value("output")),
                                    .language = p.value("language")};
  }
  return transcribe_command::Stop{.mode = p.positional(0)};
}

ConfigCommand config_from(const ParsedArgs& p) {
  const std::string sub = word(p, 1);
  if (sub == "path") return config_command::Path{};
  if (sub == "show") return config_command::Show{};
  if (sub == "get") return config_command::Get{.key = p.positional(0).value_or("")};
  if (sub == "set") {
    return config_command::Set{
        .key = p.positional(0).value_or(""), .value = p.positional(1).value_or(""), .json_value = p.flag("json-value")};
  }
  // Reached for "unset", the one entry of kConfigSubcommands not matched above.
  return config_command::Unset{.key = p.positional(0).value_or("")};
}

// Relies on the parser having accepted the words against kTree: nothing here reports an unknown
// verb.
Command command_from(const ParsedArgs& p) {
  const std::string verb_word = word(p, 0);
  if (verb_word == "start") return verb::Start{};
  if (verb_word == "stop") return verb::Stop{};
  if (verb_word == "status") return verb::Status{};
  if (verb_word == "doctor") return verb::Doctor{};
  if (verb_word == "reload") return verb::Reload{};
  if (verb_word == "input") return verb::Input{input_from(p)};
  if (verb_word == "transcribe") return verb::Transcribe{transcribe_from(p)};
  if (verb_word == "config") return verb::Config{config_from(p)};
  // Takes the whole positional list, not single indexes, so the number and order of the forwarded
  // arguments survive.
  if (verb_word == "serve") return verb::Serve{p.positionals};
  // Stands for "__daemon". A verb added to kVerbs without a branch above would also arrive here
  // and be taken for the daemon entrypoint.
  return verb::Daemon{};
}

}  // namespace

// The reverse of the mapping in transcribe_from, so the words must match kModeValues. The views
// point at string literals and never dangle.
std::string_view to_string(TranscribeMode mode) {
  return mode == TranscribeMode::batch ? "batch" : "live";
}

const CommandSpec& command_tree() {
  return kTree;
}

// A failed parse returns its CliExit before any conversion, so command_from sees accepted input
// alone.
std::expected<Cli, CliExit> parse(std::span<const std::string> args) {
  auto parsed = parly::common::cli::parse_args(kTree, args);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // For example, `--json input list` yields json true, profile false and an Input command holding
  // List.
  return Cli{.json = parsed->flag("json"), .profile = parsed->flag("profile"), .command = command_from(*parsed)};
}

}  // namespace cli
