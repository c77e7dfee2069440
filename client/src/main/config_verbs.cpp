// `config path|show|get|set|unset`. Only `set` and a successful `unset` write the file; `get`,
// `show` and an `unset` that removed nothing leave it untouched.
#include "main/config_verbs.h"

#include <type_traits>

#include "config/config.h"
#include "main/json_out.h"
#include "config/toml_text.h"

namespace config_verbs {
namespace {

using parly::common::Error;
using Result = std::expected<std::string, Error>;
namespace cc = cli::config_command;

// Fails when no configuration path can be worked out. Otherwise the path comes back as one plain
// line, or as an object with the single key path.
Result path_verb(bool json) {
  auto path = config::config_path();
  if (!path) return std::unexpected(std::move(path.error()));
  if (json) return output::pretty_json({{"path", path->string()}});
  return path->string() + "\n";
}

// The whole configuration is rendered as a TOML document, or converted to JSON first. A failed
// load ends the verb before anything is rendered.
Result show_verb(bool json) {
  auto root = config::load_config();
  if (!root) return std::unexpected(std::move(root.error()));
  if (json) return output::pretty_json(config::to_json(*root));
  return config::to_toml_document(*root) + "\n";
}

Result get_verb(const cc::Get& get, bool json) {
  auto root = config::load_config();
  if (!root) return std::unexpected(std::move(root.error()));
  const toml::node* value = config::get_value_by_key(*root, get.key);
  // A null node means the key is absent, and that is a failure rather than empty output, so a
  // script can tell a missing key from an empty value.
  if (value == nullptr) return std::unexpected(Error("config key not found: " + get.key));
  if (json) return output::pretty_json(config::to_json(*value));
  // A string is returned bare, with no quotes added, so a value of abc prints as abc. Other types
  // fall through to their inline TOML form.
  if (const auto* text = value->as_string()) return text->get() + "\n";
  return config::to_toml_inline(*value) + "\n";
}

// The ordered JSON type keeps the fields in the order written here: ok, action, key, path. Both
// editing verbs share it so that their replies have one shape.
nlohmann::ordered_json edit_reply(std::string_view action, const std::string& key, const std::filesystem::path& path) {
  return {{"ok", true}, {"action", action}, {"key", key}, {"path", path.string()}};
}

// The edit is made on the loaded copy and saved last. A value that does not parse, or a key that
// cannot be set, returns before save_config, so the file keeps its old content.
Result set_verb(const cc::Set& set, bool json) {
  auto root = config::load_config();
  if (!root) return std::unexpected(std::move(root.error()));
  auto value = config::parse_set_value(set.value, set.json_value);
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto stored = config::set_value_by_key(*root, set.key, std::move(*value)); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  auto path = config::save_config(*root);
  if (!path) return std::unexpected(std::move(path.error()));
  if (json) return output::pretty_json(edit_reply("set", set.key, *path));
  return "updated " + set.key + " in " + path->string() + "\n";
}

Result unset_verb(const cc::Unset& unset, bool json) {
  auto root = config::load_config();
  if (!root) return std::unexpected(std::move(root.error()));
  // The result has two layers: an error when the removal itself failed, and a bool telling whether
  // the key was there. False becomes "config key not found" before the save is reached.
  auto removed = config::unset_value_by_key(*root, unset.key);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (!*removed) return std::unexpected(Error("config key not found: " + unset.key));
  auto path = config::save_config(*root);
  if (!path) return std::unexpected(std::move(path.error()));
  if (json) return output::pretty_json(edit_reply("unset", unset.key, *path));
  return "removed " + unset.key + " from " + path->string() + "\n";
}

}  // namespace

std::expected<std::string, Error> run(const cli::ConfigCommand& command, bool json) {
  return std::visit(
      [json](const auto& verb) -> Result {
        using T = std::decay_t<decltype(verb)>;
        // The visitor sees each alternative as a const reference, so the decayed type is what gets
        // compared. The final else takes Unset; a new alternative needs its own branch above it,
        // because it would not convert to the argument of unset_verb.
        if constexpr (std::is_same_v<T, cc::Path>)
          return path_verb(json);
        else if constexpr (std::is_same_v<T, cc::Show>)
          return show_verb(json);
        else if constexpr (std::is_same_v<T, cc::Get>)
          return get_verb(verb, json);
        else if constexpr (std::is_same_v<T, cc::Set>)
          return set_verb(verb, json);
        else
          return unset_verb(verb, json);
      },
      command);
}

}  // namespace config_verbs
