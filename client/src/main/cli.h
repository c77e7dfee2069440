// The parsed command line of parly-cli: one record per verb with the fields its handler takes, and
// the parse that turns the process arguments into it (or into the parser's own answer: help,
// version or a refusal with status 2).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/arg_parser.h"

namespace cli {

inline constexpr std::string_view kProgramName = "parly";
inline constexpr std::string_view kVersion = "0.1.41";

using parly::common::cli::CliExit;

enum class TranscribeMode { live, batch };
std::string_view to_string(TranscribeMode mode);

namespace input_command {
struct Show {};
struct List {};
struct Set {
  std::optional<std::string> id;
  std::optional<std::string> name;
};
}  // namespace input_command
using InputCommand = std::variant<input_command::Show, input_command::List, input_command::Set>;

namespace transcribe_command {
struct Start {
  bool background = false;
  bool debug = false;
  bool debug_json = false;
  std::optional<TranscribeMode> mode;
  std::optional<std::string> hook_mode;
};
struct Status {
  bool no_debug = false;
};
struct Stream {
  bool jsonl = false;
};
struct Pause {};
struct Resume {};
struct File {
  std::filesystem::path path;
  std::optional<std::filesystem::path> output;
  std::optional<std::string> language;
};
struct Stop {
  std::optional<std::string> mode;
};
}  // namespace transcribe_command
using TranscribeCommand = std::variant<transcribe_command::Start, transcribe_command::Status,
                                       transcribe_command::Stream, transcribe_command::Pause,
                                       transcribe_command::Resume, transcribe_command::File, transcribe_command::Stop>;

namespace config_command {
struct Path {};
struct Show {};
struct Get {
  std::string key;
};
struct Set {
  std::string key;
  std::string value;
  bool json_value = false;
};
struct Unset {
  std::string key;
};
}  // namespace config_command
using ConfigCommand = std::variant<config_command::Path, config_command::Show, config_command::Get, config_command::Set,
                                   config_command::Unset>;

namespace verb {
struct Start {};
struct Stop {};
struct Status {};
struct Doctor {};
struct Reload {};
struct Input {
  InputCommand command;
};
struct Transcribe {
  TranscribeCommand command;
};
struct Config {
  ConfigCommand command;
};
struct Serve {
  std::vector<std::string> args;
};
struct Daemon {};  // the hidden `__daemon`
}  // namespace verb
using Command = std::variant<verb::Start, verb::Stop, verb::Status, verb::Doctor, verb::Reload, verb::Input,
                             verb::Transcribe, verb::Config, verb::Serve, verb::Daemon>;

struct Cli {
  bool json = false;
  bool profile = false;
  Command command;
};

// Parses the process arguments (argument zero first).
std::expected<Cli, CliExit> parse(std::span<const std::string> args);

// The tree itself, for help rendering and tests.
const parly::common::cli::CommandSpec& command_tree();

}  // namespace cli
