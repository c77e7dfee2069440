// The parsed records of parly-serve's three command lines (start options, model, calibrate-live)
// and the functions that parse an argument list into them. Parsing never fails with an Error: it
// yields the record or the parser's own answer (help, version, refusal) as a CliExit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/server_defaults.h"
#include "serve/arg_parser.h"

namespace serve {

inline constexpr std::string_view kServeVersion = "0.1.85";

enum class BackendChoice { auto_, voxparly, dedazu, placeholder };
enum class ServeMode { live, batch };

std::string_view to_string(BackendChoice choice);
std::string_view to_string(ServeMode mode);

// Start options.
struct Cli {
  std::string host{parly::common::kDefaultServerHost};
  std::uint16_t port = parly::common::kDefaultServerPort;
  std::string model = "model-4bit";
  std::optional<std::filesystem::path> model_dir;
  BackendChoice backend = BackendChoice::auto_;
  float temperature = 0.0f;
  ServeMode mode = ServeMode::live;
  std::optional<std::uint32_t> transcription_delay_ms;
  std::optional<std::filesystem::path> tekken_path;
  std::optional<std::string> api_key;
  bool json = false;
};

enum class ModelQualitySetting { auto_, balanced, enhanced };
std::string_view to_string(ModelQualitySetting setting);

namespace model_command {
struct List {};
struct Plan {
  ModelQualitySetting setting = ModelQualitySetting::auto_;
  bool recording = false;
};
struct UiPolicy {};
struct Download {
  bool force = false;
  bool fp = false;
  bool four_bit = false;
  std::optional<std::string> model;
  std::optional<std::string> mirror_model_id;
  std::optional<std::string> mirror_model_version;
  bool no_activate = false;
  bool mxfp8 = false;
  bool keep_release = false;
};
struct Convert {
  std::filesystem::path release_dir;
  bool mxfp8 = false;  // else 4-bit
  std::optional<std::string> name;
  bool no_activate = false;
};
struct Set {
  std::string name;
};
struct Clear {
  std::optional<std::string> name;
  bool all = false;
};
}  // namespace model_command

using ModelCommand =
    std::variant<model_command::List, model_command::Plan, model_command::UiPolicy, model_command::Download,
                 model_command::Set, model_command::Clear, model_command::Convert>;

struct ModelCli {
  bool json = false;
  ModelCommand command;
};

struct CalibrateLiveCli {
  bool json = false;
  std::optional<std::filesystem::path> fixture;
  bool mock = false;
  std::optional<double> fast_live_rtf;
  std::optional<double> steady_live_rtf;
  std::optional<double> stable_live_rtf;
  std::optional<double> safe_live_rtf;
  std::optional<std::uint64_t> max_duration_ms;
  std::optional<bool> redact_text;
  std::string model = "model-4bit";
  std::optional<std::filesystem::path> model_dir;
  BackendChoice backend = BackendChoice::auto_;
  float temperature = 0.0f;
  std::optional<std::uint32_t> transcription_delay_ms;
  std::optional<std::filesystem::path> tekken_path;
};

namespace cli {

// Each takes the argument list with the program path first and the command word already removed.
std::expected<Cli, CliExit> parse_start_cli(std::span<const std::string> args);
std::expected<ModelCli, CliExit> parse_model_cli(std::span<const std::string> args);
std::expected<CalibrateLiveCli, CliExit> parse_calibrate_live_cli(std::span<const std::string> args);

// The trees themselves, for help rendering and tests.
const CommandSpec& start_command();
const CommandSpec& model_command();
const CommandSpec& calibrate_live_command();

// Value conversions shared by the trees: an optional leading "+" then digits for integers; any
// text a float reader accepts for floats. Nothing when the text does not convert.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
std::optional<float> parse_f32(std::string_view text);
std::optional<double> parse_f64(std::string_view text);

}  // namespace cli
}  // namespace serve
