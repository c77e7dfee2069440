// The client's configuration: one TOML document found by path rules, loaded as written (or the
// built-in table when there is no file), saved whole, and read or edited one value at a time by dot
// paths such as "realtime.input_pause.timeout_seconds". Every reader applies its own type check and
// fall-back to what get_value_by_key finds.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <toml++/toml.h>

#include "common/error.h"

namespace config {

using parly::common::Error;

// One owned TOML value of any type (string, integer, float, boolean, datetime, array, table).
using Value = std::unique_ptr<toml::node>;

// PARLY_CONFIG_FILE (trimmed), else $XDG_CONFIG_HOME/parly/config.toml, else
// ~/.config/parly/config.toml.
std::expected<std::filesystem::path, Error> config_path();

// The table every key falls back to when no configuration file exists.
toml::table builtin_config();

// The file's table exactly as written, or the built-in table when the file cannot be found.
std::expected<toml::table, Error> load_config();
std::expected<toml::table, Error> load_config_from(const std::filesystem::path& path);

// Writes the whole table (sorted keys, arrays one element per line) and returns the path written.
// The file is replaced in one step, so a failed save leaves the previous file as it was.
std::expected<std::filesystem::path, Error> save_config(const toml::table& root);
std::expected<std::filesystem::path, Error> save_config_to(const std::filesystem::path& path, const toml::table& root);

// The value `config set` stores: the raw text as a string, or with `json` the text read as JSON.
std::expected<Value, Error> parse_set_value(std::string_view text, bool json);
std::expected<Value, Error> json_to_toml_value(const nlohmann::json& value);

// The value at a dot path, or nullptr. Segments are trimmed and empty ones dropped.
const toml::node* get_value_by_key(const toml::table& root, std::string_view key);
toml::node* get_value_by_key(toml::table& root, std::string_view key);
std::expected<void, Error> set_value_by_key(toml::table& root, std::string_view key, Value value);
// Whether a value was removed.
std::expected<bool, Error> unset_value_by_key(toml::table& root, std::string_view key);

// The segments of a dot path, each trimmed of white space, empty ones dropped.
std::vector<std::string> split_key(std::string_view key);

namespace testing {
// Replaces the write of the saved text (for tests that need a write to fail); nullptr restores it.
// The hook gets the open descriptor and the text and returns the errno of a failure, or 0.
void set_write_hook(std::function<int(int fd, std::string_view text)> hook);
}  // namespace testing

}  // namespace config
