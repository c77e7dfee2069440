// The input verbs on the in-memory host: markers, the configured name's rules, id and name
// choice, the JSON replies, and the reload that follows a save.
#include <gtest/gtest.h>

#include <sstream>

#include "main/input.h"
#include "recording/fake_host.h"

namespace {

using namespace parly;
using recording::FakeAudioHost;
using recording::FakeDevice;

// Builds a host from pairs of key and name, all marked as inputs; a test that needs an output
// device clears `input` afterwards. A missing name stands for a device whose name cannot be told.
// `default_key` refers to a key, not a name, and nullopt means that the host has no default
// device.
FakeAudioHost host_of(std::vector<std::pair<std::string, std::optional<std::string>>> devices,
                      std::optional<std::string> default_key) {
  FakeAudioHost host;
  for (auto& [key, name] : devices)
    host.devices_list.push_back(
        FakeDevice{.key = key, .name = name, .input = true, .config = {}, .config_error = std::nullopt});
  host.default_key = std::move(default_key);
  return host;
}

// Takes any TOML node, so a test can also store a value of the wrong type, such as the integer 3,
// under audio.device.
toml::table config_with_device(toml::node&& value) {
  toml::table audio;
  audio.insert("device", std::move(value));
  toml::table root;
  root.insert("audio", std::move(audio));
  return root;
}

toml::table config_with(std::string device) {
  return config_with_device(toml::value<std::string>(std::move(device)));
}

// The value is trimmed before it is judged: " default " and blanks alone count as nothing
// configured, and " USB Mic\t" becomes "USB Mic". The comparison with `default` is case-sensitive,
// so " Default " is kept as a device name.
TEST(ConfiguredDeviceName, CountsOnlyANonEmptyStringOtherThanDefault) {
  EXPECT_EQ(input::configured_device_name(toml::table{}), std::nullopt);
  EXPECT_EQ(input::configured_device_name(config_with(" default ")), std::nullopt);
  EXPECT_EQ(input::configured_device_name(config_with("  ")), std::nullopt);
  EXPECT_EQ(input::configured_device_name(config_with_device(toml::value<int64_t>(3))), std::nullopt);
  EXPECT_EQ(input::configured_device_name(config_with(" Default ")), "Default");
  EXPECT_EQ(input::configured_device_name(config_with(" USB Mic\t")), "USB Mic");
}

TEST(EnumerateInputDevices, NumbersOnlyInputDevicesAndMarksByName) {
  // The speaker comes first but is turned into an output below, so key "a" must get id 0: ids
  // count the input devices only, not positions in the host's list. The two devices named "Mic"
  // have different keys, and only "c" is the host's default.
  FakeAudioHost host = host_of({{"speaker", "Speakers"}, {"a", "Mic"}, {"b", std::nullopt}, {"c", "Mic"}}, "c");
  host.devices_list[0].input = false;
  auto e = input::enumerate_input_devices(std::nullopt, host);
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->devices.size(), 3u);
  EXPECT_EQ(e->devices[0].id, "0");
  EXPECT_EQ(e->devices[1].name, "<unknown>");
  // Both devices named like the default are marked default (and selected, with no name configured).
  EXPECT_TRUE(e->devices[0].is_default && e->devices[0].is_selected);
  EXPECT_TRUE(e->devices[2].is_default && e->devices[2].is_selected);
  EXPECT_FALSE(e->devices[1].is_default);
  // With no name configured there is nothing that could be missing, so the configured device
  // counts as available.
  EXPECT_TRUE(e->configured_available);

  // Differs from "Mic" only in case and must match neither device. The call still succeeds, and
  // the mismatch shows only in the flags.
  auto other = input::enumerate_input_devices(std::string("mic"), host);
  EXPECT_FALSE(other->configured_available);
  EXPECT_FALSE(other->devices[0].is_selected);

  // Two failures are kept apart: a host that lists devices but has no input among them, and, once
  // list_error is set, a host whose listing itself fails. The second carries the host's own reason
  // after the context.
  FakeAudioHost none = host_of({{"speaker", "Speakers"}}, std::nullopt);
  none.devices_list[0].input = false;
  EXPECT_EQ(input::enumerate_input_devices(std::nullopt, none).error().chain(), "no input audio devices available");
  none.list_error = "Connection refused";
  EXPECT_EQ(input::enumerate_input_devices(std::nullopt, none).error().chain(),
            "failed listing input audio devices: Connection refused");
}

TEST(InputList, TextAndJsonShapes) {
  // The default is given by key "a", so Built-in holds the `default` mark in all three outputs
  // while the configured name decides `selected`.
  FakeAudioHost host = host_of({{"a", "Built-in"}, {"b", "USB Mic"}}, "a");
  std::ostringstream text;
  ASSERT_TRUE(input::list(toml::table{}, false, text, host).has_value());
  EXPECT_EQ(text.str(),
            "configured input: default (system default input device)\n"
            "available input devices:\n"
            "  [0] Built-in (selected, default)\n"
            "  [1] USB Mic\n");

  // A configured name that matches no device still lists successfully. The warning is written to
  // the same stream, and no device is marked as selected.
  std::ostringstream capital;
  ASSERT_TRUE(input::list(config_with(" Default "), false, capital, host).has_value());
  EXPECT_EQ(capital.str(),
            "configured input: Default\n"
            "warning: configured input device is not currently available\n"
            "available input devices:\n"
            "  [0] Built-in (default)\n"
            "  [1] USB Mic\n");

  std::ostringstream json;
  ASSERT_TRUE(input::list(config_with("USB Mic"), true, json, host).has_value());
  EXPECT_EQ(json.str(), R"J({
  "ok": true,
  "configuredDevice": "USB Mic",
  "configuredDeviceAvailable": true,
  "devices": [
    {
      "id": "0",
      "name": "Built-in",
      "isDefault": true,
      "isSelected": false
    },
    {
      "id": "1",
      "name": "USB Mic",
      "isDefault": false,
      "isSelected": true
    }
  ]
}
)J");
}

// Covers the three outcomes for the active device: found by name, named but missing, and left to a
// host that has no default.
TEST(InputShow, ActiveDefaultAndUnavailable) {
  FakeAudioHost host = host_of({{"a", "Built-in"}, {"b", "USB Mic"}}, "a");
  std::ostringstream chosen;
  ASSERT_TRUE(input::show(config_with("USB Mic"), false, chosen, host).has_value());
  EXPECT_EQ(chosen.str(),
            "configured input: USB Mic\n"
            "configured available: yes\n"
            "active input: USB Mic [1]\n"
            "default input: Built-in\n");

  std::ostringstream missing;
  ASSERT_TRUE(input::show(config_with(" Default "), false, missing, host).has_value());
  EXPECT_EQ(missing.str(),
            "configured input: Default\n"
            "configured available: no\n"
            "active input: unavailable\n"
            "hint: run `parly-cli input list` then `parly-cli input set <id>`\n"
            "default input: Built-in\n");

  // With nothing configured and no default device, the reply still says the configured device is
  // available, yet the active and default fields are null. So the availability flag alone does not
  // mean that a device is active.
  FakeAudioHost no_default = host_of({{"a", "Built-in"}}, std::nullopt);
  std::ostringstream json;
  ASSERT_TRUE(input::show(toml::table{}, true, json, no_default).has_value());
  EXPECT_EQ(json.str(), R"J({
  "ok": true,
  "configuredDevice": "default",
  "configuredDeviceAvailable": true,
  "activeDevice": null,
  "activeId": null,
  "activeIsDefault": false,
  "defaultDevice": null
}
)J");
}

// What one call of input::set returned, printed and handed to the save function, so that a test
// can check all three together.
struct SetRun {
  std::expected<void, common::Error> result;
  std::string out;
  std::optional<std::string> stored;  // audio.device of the saved table; none when nothing was saved
};

// Calls input::set with a save function and a reload function that touch neither disk nor socket.
// `daemon_up` chooses what the reload reports, and the default `config` is an empty table.
SetRun run_set(FakeAudioHost& host, input::InputSetArgs args, bool json = false, bool daemon_up = false,
               const toml::table& config = toml::table{}) {
  SetRun run{.result = {}, .out = {}, .stored = std::nullopt};
  // Writes into `run` by reference while input::set is running, so `stored` stays empty when the
  // save is never reached. The returned path is made up and appears unchanged in the printed
  // replies.
  const input::SaveConfig save = [&](const toml::table& t) -> std::expected<std::filesystem::path, common::Error> {
    run.stored = t["audio"]["device"].value<std::string>();
    return std::filesystem::path("/home/u/.config/parly/config.toml");
  };
  const input::ReloadRuntime reload = [&]() -> std::expected<std::optional<nlohmann::json>, common::Error> {
    if (!daemon_up) return std::nullopt;
    return nlohmann::json{{"ok", true}, {"message", "runtime config reloaded"}};
  };
  std::ostringstream out;
  run.result = input::set(config, args, json, save, reload, out, host);
  run.out = out.str();
  return run;
}

TEST(InputSet, ChoosesByIdOrNameAndReportsFailures) {
  FakeAudioHost one = host_of({{"a", "Built-in"}}, "a");
  FakeAudioHost three = host_of({{"a", "A"}, {"b", "B"}, {"c", "C"}}, "a");
  // Has no devices at all. `default` must still be accepted on it, by id or by name, while id 0
  // fails because there is nothing to choose from.
  FakeAudioHost empty;
  struct Case {
    FakeAudioHost* host;
    input::InputSetArgs args;
    std::optional<std::string> stored;
    std::string error;
  };
  // The arguments are the id, then the name. A leading plus and zeros are accepted, so `+05` is
  // looked up and reported as 5, and `002` picks the third device. An empty id, a lone `+` and a
  // number too large each have their own wording: 99999999999999999999 is above
  // 18446744073709551615, the largest 64-bit value.
  const std::vector<Case> cases = {
      {&one, {"0", std::nullopt}, "Built-in", ""},
      {&three, {"+1", std::nullopt}, "B", ""},
      {&three, {"002", std::nullopt}, "C", ""},
      {&one, {"5", std::nullopt}, std::nullopt, "input device id 5 not found (available ids: 0)"},
      {&three, {"+05", std::nullopt}, std::nullopt, "input device id 5 not found (available ids: 0, 1, 2)"},
      {&one, {"a1", std::nullopt}, std::nullopt, "invalid input device id: a1: invalid digit found in string"},
      {&one, {"-1", std::nullopt}, std::nullopt, "invalid input device id: -1: invalid digit found in string"},
      {&one, {"+", std::nullopt}, std::nullopt, "invalid input device id: +: invalid digit found in string"},
      {&one, {"", std::nullopt}, std::nullopt, "invalid input device id: : cannot parse integer from empty string"},
      {&one,
       {"99999999999999999999", std::nullopt},
       std::nullopt,
       "invalid input device id: 99999999999999999999: number too large to fit in target type"},
      {&empty, {"default", std::nullopt}, "default", ""},
      {&empty, {std::nullopt, "  default "}, "default", ""},
      {&three, {std::nullopt, " B "}, "B", ""},
      {&three, {std::nullopt, "b"}, std::nullopt, "input device 'b' not found (available devices: A, B, C)"},
      {&three, {std::nullopt, "   "}, std::nullopt, "input device name cannot be empty"},
      {&empty, {"0", std::nullopt}, std::nullopt, "no input audio devices available"},
  };
  for (const auto& tc : cases) {
    const auto run = run_set(*tc.host, tc.args);
    const std::string label = tc.args.id.value_or("--name " + tc.args.name.value_or(""));
    EXPECT_EQ(run.stored, tc.stored) << label;
    if (tc.error.empty()) {
      // gtest evaluates the streamed part only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(run.result.has_value()) << label << ": " << run.result.error().chain();
    } else {
      // Must be an ASSERT, because the next line reads error(), which is valid only when the
      // result holds no value.
      ASSERT_FALSE(run.result.has_value()) << label;
      EXPECT_EQ(run.result.error().chain(), tc.error) << label;
      EXPECT_EQ(run.out, "") << label;
    }
  }
}

// The same choice is run without and with a daemon, in text and in JSON, so the outputs differ
// only in what the reload reported and in how the device was chosen.
TEST(InputSet, PrintsTheSaveAndTheReload) {
  FakeAudioHost host = host_of({{"a", "Built-in"}, {"b", "USB Mic"}}, "a");
  EXPECT_EQ(run_set(host, {"1", std::nullopt}).out,
            "updated audio.device in /home/u/.config/parly/config.toml\n"
            "audio.device=USB Mic\n"
            "daemon not running; config applies on next start\n");
  EXPECT_EQ(run_set(host, {"1", std::nullopt}, false, true).out,
            "updated audio.device in /home/u/.config/parly/config.toml\n"
            "audio.device=USB Mic\n"
            "daemon runtime config reloaded\n");
  // Chosen by name, so `id` is null, and the name appears trimmed in both `name` and `device`.
  EXPECT_EQ(run_set(host, {std::nullopt, " USB Mic"}, true, true).out, R"J({
  "ok": true,
  "id": null,
  "name": "USB Mic",
  "device": "USB Mic",
  "key": "audio.device",
  "path": "/home/u/.config/parly/config.toml",
  "daemonReloaded": true,
  "message": "input device saved and daemon reloaded"
}
)J");
  // Here the name is the word `default`, which moves to `id` and leaves `name` null, while
  // `device` holds the text that was stored.
  EXPECT_EQ(run_set(host, {std::nullopt, "default"}, true).out, R"J({
  "ok": true,
  "id": "default",
  "name": null,
  "device": "default",
  "key": "audio.device",
  "path": "/home/u/.config/parly/config.toml",
  "daemonReloaded": false,
  "message": "input device saved (daemon not running)"
}
)J");
}

TEST(InputSet, KeepsTheRestOfTheTableAndReplacesANonTableAudio) {
  FakeAudioHost host = host_of({{"a", "Built-in"}}, "a");
  toml::table config;
  // A string where a table belongs. The set has to replace it with a table to have a place for
  // `device`, while the `server` table beside it must come through unchanged.
  config.insert("audio", "not a table");
  toml::table server;
  server.insert("model", "m");
  config.insert("server", server);
  // Keeps a copy of the saved table, so it can be examined after input::set has returned.
  toml::table saved;
  const input::SaveConfig save = [&](const toml::table& t) -> std::expected<std::filesystem::path, common::Error> {
    saved = t;
    return std::filesystem::path("p");
  };
  std::ostringstream out;
  ASSERT_TRUE(input::set(
      config, {"0", std::nullopt}, false, save, [] { return std::optional<nlohmann::json>(); }, out, host));
  EXPECT_EQ(saved["audio"]["device"].value_or(std::string()), "Built-in");
  EXPECT_EQ(saved["server"]["model"].value_or(std::string()), "m");

  const input::SaveConfig failing = [](const toml::table&) -> std::expected<std::filesystem::path, common::Error> {
    return std::unexpected(common::Error("failed writing config file: /x"));
  };
  // Shows the order of steps: a reload after a failed save would make the daemon read a
  // configuration without the new device, so the reload function must not be called at all.
  bool reloaded = false;
  const input::ReloadRuntime reload = [&] {
    reloaded = true;
    return std::optional<nlohmann::json>();
  };
  // The save function's error must come back as it is, with no context put in front of it.
  auto failed = input::set(config, {"0", std::nullopt}, false, failing, reload, out, host);
  EXPECT_EQ(failed.error().chain(), "failed writing config file: /x");
  EXPECT_FALSE(reloaded);
}

TEST(ReloadRuntimeIfRunning, PingsThenReloads) {
  using Reply = std::expected<nlohmann::json, common::Error>;
  std::vector<std::string> sent;
  // Makes a scripted daemon that records the command in `sent` and gives back the next reply. at()
  // throws when more commands come than replies were scripted, so an unexpected extra command
  // fails the test. The lambda is mutable because it advances its own counter `n`.
  auto daemon = [&](std::vector<Reply> replies) {
    return [&sent, replies, n = std::size_t{0}](std::string_view cmd) mutable -> Reply {
      sent.emplace_back(cmd);
      return replies.at(n++);
    };
  };
  // Not up: no socket, a reply that is not running, an unreadable reply.
  for (const Reply& ping : {Reply(std::unexpected(common::Error("connect failed"))),
                            Reply(nlohmann::json{{"ok", true}, {"running", false}}), Reply(nlohmann::json("x")),
                            Reply(nlohmann::json{{"ok", "yes"}, {"running", true}})}) {
    sent.clear();
    // Only one reply is scripted, so a `reload` sent after such a ping would run past the script.
    // The fourth ping has `running` set to true but "yes" for `ok`, and a value of the wrong type
    // must not count as up.
    auto r = input::reload_runtime_if_running(daemon({ping}));
    ASSERT_TRUE(r.has_value());
    // A daemon that is not up is a success without a reply, not an error; this is what lets a set
    // succeed and report that the daemon is not running.
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(sent, std::vector<std::string>{"ping"});
  }
  const nlohmann::json up = {{"ok", true}, {"running", true}};
  sent.clear();
  auto reloaded = input::reload_runtime_if_running(
      daemon({up, nlohmann::json{{"ok", true}, {"message", "runtime config reloaded"}}}));
  ASSERT_TRUE(reloaded.has_value() && reloaded->has_value());
  // The first dereference opens the expected, the second the optional inside it, leaving the
  // daemon's reply as it was sent.
  EXPECT_EQ((**reloaded)["message"], "runtime config reloaded");
  EXPECT_EQ(sent, (std::vector<std::string>{"ping", "reload"}));
  // Once the ping has shown a running daemon, a refused reload is an error that carries the
  // daemon's own text.
  EXPECT_EQ(input::reload_runtime_if_running(daemon({up, nlohmann::json{{"ok", false}, {"error", "bad hooks"}}}))
                .error()
                .chain(),
            "bad hooks");
  // A refusal without an `error` field falls back to a fixed text, so the error is never empty
  // here.
  EXPECT_EQ(input::reload_runtime_if_running(daemon({up, nlohmann::json{{"ok", false}}})).error().chain(),
            "reload failed");
  // A failed connection is forgiven for the ping but not for the reload: the daemon was up, so the
  // failure is passed on.
  EXPECT_EQ(input::reload_runtime_if_running(daemon({up, Reply(std::unexpected(common::Error("read failed")))}))
                .error()
                .chain(),
            "read failed");
}

}  // namespace
