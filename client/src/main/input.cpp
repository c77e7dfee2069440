// Markers are decided by name, not device identity: the recorder matches `audio.device` by name
// too, so what these verbs show is what a recording will pick.
#include "main/input.h"

#include <fmt/format.h>

#include "common/utf8.h"
#include "daemon/protocol.h"
#include "config/config.h"

namespace parly::input {
namespace {

using Json = nlohmann::ordered_json;

// Writes JSON indented by two spaces with a final newline. Members appear in the order they were
// assigned, since Json is the ordered variant, so moving an assignment changes the output.
void print_json(std::ostream& out, const Json& value) {
  out << value.dump(2) << "\n";
}

// The separator goes in only once the result is non-empty: {"selected", "default"} becomes
// "selected, default", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Several entries can carry the default mark when devices share a name, so the first is taken. The
// pointer refers into the enumeration and is valid only while that stays alive and unchanged.
const InputDeviceEntry* first_default(const InputEnumeration& e) {
  for (const auto& d : e.devices) {
    if (d.is_default) return &d;
  }
  return nullptr;
}

Json entry_json(const InputDeviceEntry& d) {
  Json j;
  j["id"] = d.id;
  j["name"] = d.name;
  j["isDefault"] = d.is_default;
  j["isSelected"] = d.is_selected;
  return j;
}

// An absent value becomes an explicit JSON null, so the key is present in the reply either way.
Json nullable(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Strict on purpose of reading replies: a missing key, a non-object reply or a value such as the
// string "true" all count as false.
bool member_true(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return false;
  const auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// No value stands for the system default, and four cases lead there: a missing key, a value that
// is not a string, blank text and the word "default". The comparison is case-sensitive, so
// "Default" is taken as a device name. "  USB Mic " comes back as "USB Mic".
std::optional<std::string> configured_device_name(const toml::table& config) {
  const toml::node* value = config::get_value_by_key(config, "audio.device");
  const auto* text = value != nullptr ? value->as_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  const std::string trimmed(common::trim_whitespace(text->get()));
  if (trimmed.empty() || trimmed == "default") return std::nullopt;
  return trimmed;
}

// Lists the devices that can record and marks each as default, selected, both or neither. The ids
// are positions in this filtered list, and `set` relies on that when it uses an id as an index.
std::expected<InputEnumeration, Error> enumerate_input_devices(const std::optional<std::string>& configured,
                                                               recording::AudioHost& host) {
  // Failing to find the default device or its name is no error here; it only means that no entry
  // gets the default mark.
  std::optional<std::string> default_name;
  if (auto device = host.default_input_device()) {
    if (auto name = host.device_name(*device)) default_name = std::move(*name);
  }
  auto devices = host.devices();
  if (!devices) return std::unexpected(Error("failed listing input audio devices", devices.error().chain()));
  InputEnumeration result;
  for (const auto& device : *devices) {
    if (!host.supports_input(device)) continue;
    InputDeviceEntry entry;
    // The id is taken from the result's size, not from the host's list, so skipped devices leave
    // no gaps. If the host lists an output, then microphones A and B, A gets "0" and B gets "1".
    entry.id = std::to_string(result.devices.size());
    entry.name = host.device_name(device).value_or("<unknown>");
    entry.is_default = default_name && entry.name == *default_name;
    // Without a configured name the selection follows the default; with one, the default plays no
    // part, even if the named device is absent. Two devices with the same name are both marked.
    entry.is_selected = configured ? entry.name == *configured : entry.is_default;
    result.devices.push_back(std::move(entry));
  }
  if (result.devices.empty()) return std::unexpected(Error("no input audio devices available"));
  // Evaluated only for a configured name; otherwise the field keeps its initial value.
  if (configured) {
    result.configured_available = std::any_of(result.devices.begin(), result.devices.end(),
                                              [&](const InputDeviceEntry& d) { return d.name == *configured; });
  }
  return result;
}

std::expected<InputEnumeration, Error> enumerate_input_devices(const std::optional<std::string>& configured) {
  return enumerate_input_devices(configured, *recording::default_audio_host());
}

// Prints the configured choice and the available devices. A configured device that is missing
// brings a warning and not an error, while a failed or empty enumeration is an error and prints
// nothing.
std::expected<void, Error> list(const toml::table& config, bool json, std::ostream& out, recording::AudioHost& host) {
  const auto configured = configured_device_name(config);
  auto e = enumerate_input_devices(configured, host);
  if (!e) return std::unexpected(e.error());
  if (json) {
    Json reply;
    reply["ok"] = true;
    reply["configuredDevice"] = configured.value_or("default");
    reply["configuredDeviceAvailable"] = e->configured_available;
    reply["devices"] = Json::array();
    for (const auto& d : e->devices) reply["devices"].push_back(entry_json(d));
    print_json(out, reply);
    return {};
  }
  out << "configured input: " << configured.value_or("default (system default input device)") << "\n";
  if (configured && !e->configured_available) out << "warning: configured input device is not currently available\n";
  out << "available input devices:\n";
  for (const auto& d : e->devices) {
    // An entry can carry both marks, which gives a line such as "  [0] Mic (selected, default)";
    // an entry with neither has no brackets at the end.
    std::vector<std::string> markers;
    if (d.is_selected) markers.emplace_back("selected");
    if (d.is_default) markers.emplace_back("default");
    out << "  [" << d.id << "] " << d.name;
    if (!markers.empty()) out << " (" << joined(markers) << ")";
    out << "\n";
  }
  return {};
}

// Reports the one device the configuration leads to. If a configured device is absent, the active
// device is reported as unavailable; the system default is shown separately and does not take its
// place.
std::expected<void, Error> show(const toml::table& config, bool json, std::ostream& out, recording::AudioHost& host) {
  const auto configured = configured_device_name(config);
  auto e = enumerate_input_devices(configured, host);
  if (!e) return std::unexpected(e.error());
  const InputDeviceEntry* active = nullptr;
  for (const auto& d : e->devices) {
    // The first match wins when names repeat. `active` points into the enumeration, so `e` must
    // stay unchanged until the output is written.
    if (configured ? d.name == *configured : d.is_default) {
      active = &d;
      break;
    }
  }
  const InputDeviceEntry* fallback = first_default(*e);
  if (json) {
    Json reply;
    reply["ok"] = true;
    reply["configuredDevice"] = configured.value_or("default");
    reply["configuredDeviceAvailable"] = e->configured_available;
    reply["activeDevice"] = active ? Json(active->name) : Json(nullptr);
    reply["activeId"] = active ? Json(active->id) : Json(nullptr);
    // The null test has to come first, as there may be no active device to ask.
    reply["activeIsDefault"] = active != nullptr && active->is_default;
    reply["defaultDevice"] = fallback ? Json(fallback->name) : Json(nullptr);
    print_json(out, reply);
    return {};
  }
  out << "configured input: " << configured.value_or("default") << "\n";
  out << "configured available: " << (e->configured_available ? "yes" : "no") << "\n";
  if (active == nullptr) {
    out << "active input: unavailable\n";
    out << "hint: run `parly-cli input list` then `parly-cli input set <id>`\n";
  } else {
    out << "active input: " << active->name << " [" << active->id << "]" << (active->is_default ? " (default)" : "")
        << "\n";
  }
  if (fallback != nullptr) out << "default input: " << fallback->name << "\n";
  return {};
}

// Reads a decimal unsigned 64-bit number with an optional leading plus: "+7" and "007" both give
// 7, while "-1", "+" and " 7" are refused.
std::expected<std::uint64_t, Error> parse_device_id(std::string_view text) {
  if (text.empty()) return std::unexpected(Error("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(Error("invalid digit found in string"));
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(Error("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161, digit 5 just
    // fits the maximum and digit 6 does not, because (maximum - 6) / 10 is one less than value.
    if (value > (UINT64_MAX - digit) / 10) too_large = true;
    // Scanning goes on after an overflow so that a later bad character is still reported as an
    // invalid digit; the size error comes only after all the characters proved to be digits.
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) return std::unexpected(Error("number too large to fit in target type"));
  return value;
}

// Resolves the argument to a device name, stores it, saves the file and then asks a running daemon
// to reload. The steps must keep this order, since the daemon is told only once the save has
// succeeded. Errors up to that point leave the configuration unsaved.
std::expected<void, Error> set(const toml::table& config, const InputSetArgs& args, bool json, const SaveConfig& save,
                               const ReloadRuntime& reload, std::ostream& out, recording::AudioHost& host) {
  std::optional<std::string> reply_id;
  std::optional<std::string> reply_name;
  std::string device;
  if (args.id && args.name) return std::unexpected(Error("input set takes either an id or --name, not both"));
  if (args.id) {
    reply_id = *args.id;
    // "default" is stored as a word without listing devices, so it can be set even when none is
    // present.
    if (*args.id == "default") {
      device = "default";
    } else {
      auto e = enumerate_input_devices(std::nullopt, host);
      if (!e) return std::unexpected(e.error());
      auto number = parse_device_id(*args.id);
      if (!number) return std::unexpected(number.error().context(fmt::format("invalid input device id: {}", *args.id)));
      // Valid ids run from 0 to size - 1; with two devices, 2 is refused and the message lists "0,
      // 1".
      if (*number >= e->devices.size()) {
        std::vector<std::string> ids;
        for (const auto& d : e->devices) ids.push_back(d.id);
        return std::unexpected(
            Error(fmt::format("input device id {} not found (available ids: {})", *number, joined(ids))));
      }
      // The name is stored and not the number, because ids are only positions and shift when
      // devices come or go.
      device = e->devices[*number].name;
    }
  } else if (args.name) {
    const std::string trimmed(common::trim_whitespace(*args.name));
    if (trimmed == "default") {
      device = "default";
      // Given by name, "default" is answered as an id, so the reply has the same form as for the
      // id "default" and its name is null.
      reply_id = "default";
    } else if (trimmed.empty()) {
      return std::unexpected(Error("input device name cannot be empty"));
    } else {
      auto e = enumerate_input_devices(std::nullopt, host);
      if (!e) return std::unexpected(e.error());
      // The match is exact after trimming the argument, and the device must be present now; a name
      // cannot be stored ahead of plugging it in.
      const auto found = std::find_if(e->devices.begin(), e->devices.end(),
                                      [&](const InputDeviceEntry& d) { return d.name == trimmed; });
      if (found == e->devices.end()) {
        std::vector<std::string> names;
        for (const auto& d : e->devices) names.push_back(d.name);
        return std::unexpected(
            Error(fmt::format("input device '{}' not found (available devices: {})", trimmed, joined(names))));
      }
      device = found->name;
      reply_name = trimmed;
    }
  } else {
    return std::unexpected(Error("input set needs an id or --name"));
  }

  // Works on a copy, so the caller's table is unchanged whatever happens below.
  toml::table updated = config;
  if (auto stored =
          config::set_value_by_key(updated, "audio.device", std::make_unique<toml::value<std::string>>(device));
      !stored) {
    return std::unexpected(stored.error());
  }
  auto path = save(updated);
  if (!path) return std::unexpected(path.error());
  // Two levels of result: an error means the reload failed, and an empty value means no daemon was
  // running, which is fine. On an error the file has already been saved, so the new setting stays
  // there although the command fails.
  auto reloaded = reload();
  if (!reloaded) return std::unexpected(reloaded.error());
  const bool daemon_reloaded = reloaded->has_value();

  if (json) {
    Json reply;
    reply["ok"] = true;
    reply["id"] = nullable(reply_id);
    reply["name"] = nullable(reply_name);
    reply["device"] = device;
    reply["key"] = "audio.device";
    reply["path"] = path->string();
    reply["daemonReloaded"] = daemon_reloaded;
    reply["message"] =
        daemon_reloaded ? "input device saved and daemon reloaded" : "input device saved (daemon not running)";
    print_json(out, reply);
    return {};
  }
  out << "updated audio.device in " << path->string() << "\n";
  out << "audio.device=" << device << "\n";
  out << (daemon_reloaded ? "daemon runtime config reloaded" : "daemon not running; config applies on next start")
      << "\n";
  return {};
}

// This and the next two overloads supply the default sound host; the temporary host lives until
// the inner call has returned.
std::expected<void, Error> list(const toml::table& config, bool json, std::ostream& out) {
  return list(config, json, out, *recording::default_audio_host());
}

std::expected<void, Error> show(const toml::table& config, bool json, std::ostream& out) {
  return show(config, json, out, *recording::default_audio_host());
}

std::expected<void, Error> set(const toml::table& config, const InputSetArgs& args, bool json, const SaveConfig& save,
                               const ReloadRuntime& reload, std::ostream& out) {
  return set(config, args, json, save, reload, out, *recording::default_audio_host());
}

// Pings first so that a stopped daemon is told apart from a reload that fails. A ping that errors,
// or does not say both ok and running, gives an empty value and no error; after a good ping, a
// failed reload is an error.
std::expected<std::optional<nlohmann::json>, Error> reload_runtime_if_running(const DaemonCommand& send) {
  auto ping = send("ping");
  if (!ping || !member_true(*ping, "ok") || !member_true(*ping, "running")) {
    return std::optional<nlohmann::json>();
  }
  auto reply = send("reload");
  if (!reply) return std::unexpected(reply.error());
  if (member_true(*reply, "ok")) return std::optional<nlohmann::json>(*reply);
  // Prefers the daemon's own error text and falls back to a general message when the reply has
  // none.
  if (reply->is_object()) {
    if (auto it = reply->find("error"); it != reply->end() && it->is_string()) {
      return std::unexpected(Error(it->get<std::string>()));
    }
  }
  return std::unexpected(Error("reload failed"));
}

// Supplies the real sender; each command is a separate request to the daemon.
std::expected<std::optional<nlohmann::json>, Error> reload_runtime_if_running() {
  return reload_runtime_if_running([](std::string_view cmd) -> std::expected<nlohmann::json, Error> {
    auto reply = daemon::send_request(daemon::DaemonRequest{.cmd = std::string(cmd)});
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The reply's own JSON form, so the decision reads the members the daemon sent.
    return nlohmann::json::parse(daemon::to_json_line(*reply), nullptr, false);
  });
}

}  // namespace parly::input
