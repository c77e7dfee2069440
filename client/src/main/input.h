// The `input` verbs: the machine's microphones with short position ids, the configured choice and
// which device a recording would use, and storing a choice (by id or name) in `audio.device`.
// Ids are positions in the current listing and never stored; every call enumerates afresh.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "common/error.h"
#include "recording/audio_host.h"

namespace parly::input {

using parly::common::Error;

struct InputDeviceEntry {
  std::string id;
  std::string name;
  bool is_default = false;
  bool is_selected = false;
};

struct InputEnumeration {
  std::vector<InputDeviceEntry> devices;
  bool configured_available = true;
};

// `audio.device` when it is a string whose trimmed text is neither empty nor exactly "default".
std::optional<std::string> configured_device_name(const toml::table& config);

std::expected<InputEnumeration, Error> enumerate_input_devices(const std::optional<std::string>& configured,
                                                               recording::AudioHost& host);
std::expected<InputEnumeration, Error> enumerate_input_devices(const std::optional<std::string>& configured);

// Writes the whole table and returns the path written (the configuration's save).
using SaveConfig = std::function<std::expected<std::filesystem::path, Error>(const toml::table& config)>;
// Asks a running daemon to reload: none when no daemon is up, its reply when it reloaded.
using ReloadRuntime = std::function<std::expected<std::optional<nlohmann::json>, Error>()>;

struct InputSetArgs {
  std::optional<std::string> id;    // the positional id, exactly as typed
  std::optional<std::string> name;  // --name
};

std::expected<void, Error> list(const toml::table& config, bool json, std::ostream& out, recording::AudioHost& host);
std::expected<void, Error> show(const toml::table& config, bool json, std::ostream& out, recording::AudioHost& host);
std::expected<void, Error> set(const toml::table& config, const InputSetArgs& args, bool json, const SaveConfig& save,
                               const ReloadRuntime& reload, std::ostream& out, recording::AudioHost& host);

// The same verbs on the machine's sound server.
std::expected<void, Error> list(const toml::table& config, bool json, std::ostream& out);
std::expected<void, Error> show(const toml::table& config, bool json, std::ostream& out);
std::expected<void, Error> set(const toml::table& config, const InputSetArgs& args, bool json, const SaveConfig& save,
                               const ReloadRuntime& reload, std::ostream& out);

// One request to the daemon by command name ("ping", "reload"), returning its reply object.
using DaemonCommand = std::function<std::expected<nlohmann::json, Error>(std::string_view cmd)>;

// `ping`, and `reload` when the daemon answers as running: none when it is not up (any failure
// of the ping counts as not up), its reply when reloaded, an error when the reload failed.
std::expected<std::optional<nlohmann::json>, Error> reload_runtime_if_running(const DaemonCommand& send);
// The same over the daemon's control socket in this user's runtime folder.
std::expected<std::optional<nlohmann::json>, Error> reload_runtime_if_running();

// An unsigned decimal id ("+" allowed); the error is the number parser's own text.
std::expected<std::uint64_t, Error> parse_device_id(std::string_view text);

}  // namespace parly::input
