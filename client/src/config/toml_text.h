// TOML and JSON text of configuration values: the multi-line document that a save writes and
// `config show` prints (each table under its header, keys sorted, arrays one element per line), the
// one-line value syntax of `config get`, and the JSON forms of the `--json` outputs.
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

namespace config {

// The whole table as a TOML document, ending in a newline (empty text for an empty table).
std::string to_toml_document(const toml::table& root);

// One value in TOML value syntax on one line: arrays in brackets, tables as inline tables.
std::string to_toml_inline(const toml::node& value);

// The value as JSON: tables as objects in ascending key order, datetimes as their TOML text.
nlohmann::ordered_json to_json(const toml::node& value);

}  // namespace config
