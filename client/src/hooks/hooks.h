// Event hooks: the action lists the configuration attaches to the start and stop of a recording,
// run one action after the other on the daemon's request thread. Also the check of the hook
// configuration, the hook log, and starting the live-transcript overlay.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "common/error.h"

namespace hooks {

using parly::common::Error;

struct HookExecutionResult {
  std::string event;                 // the event label, e.g. "transcribe.stop_insert"
  std::vector<std::string> actions;  // every action of the list, in order
};

// The start list ("start", or "start_" and the mode) with the given transcript.
std::expected<HookExecutionResult, Error> run_transcribe_start_hooks_with_transcript(
    const toml::table& config, const std::optional<std::string>& mode, std::string_view transcript,
    bool print_result = true);

// The stop list ("stop", or "stop_" and the mode) with the final transcript.
std::expected<HookExecutionResult, Error> run_stop_hooks_with_transcript(const toml::table& config,
                                                                         const std::optional<std::string>& mode,
                                                                         std::string_view transcript,
                                                                         bool print_result = true);

// Looks up event.hooks.transcribe.<event_name> and runs it, printing "no hooks configured for ..."
// or "ran N hook action(s) for ..." on standard output (the daemon turns that off).
std::expected<HookExecutionResult, Error> run_event_hooks(const toml::table& config, std::string_view event_name,
                                                          const std::optional<std::string>& mode,
                                                          std::string_view transcript, bool print_result = true);

// Runs the list; the first failing action ends the run with its error.
std::expected<HookExecutionResult, Error> execute_actions(std::string_view event_label,
                                                          const std::optional<std::string>& mode,
                                                          std::string_view transcript,
                                                          const std::vector<std::string>& actions);

// Checks the event.hooks section of a loaded configuration.
std::expected<void, Error> validate_hook_config(const toml::table& root);

// The runtime folder, by the daemon's own rule.
std::expected<std::filesystem::path, Error> resolve_runtime_dir();

// Appends "[<ms>] <message>" to hooks.log in the runtime folder; best effort, never fails.
void append_hook_log(std::string_view message);

// "[<ms>] <message>\n" for a reading of the wall clock (0 before the epoch). Pure.
std::string hook_log_line(std::chrono::system_clock::time_point now, std::string_view message);

// Starts a program detached: standard streams on /dev/null, its own process group, and a waiter
// of detached_child_waiters() so it never lingers as a zombie. The error's message is the system's text.
std::expected<void, Error> spawn_ui_client_with_args(const std::string& program, const std::vector<std::string>& args,
                                                     const std::optional<std::filesystem::path>& working_dir);

// Whether the process is this user's overlay: a program named parly-transcribe-ui, or the program
// PARLY_TRANSCRIBE_UI_BIN names (its /proc exe, or a script's path as its interpreter's first
// argument, exactly). Never a word somewhere in a command line.
bool is_overlay_process(std::uint32_t pid);

// The overlay actions: show_ui makes sure the overlay runs and publishes "ui.show"; hide_ui only
// publishes "ui.hide". Neither fails.
void show_ui(std::string_view event_label, const std::optional<std::string>& mode);
void hide_ui(std::string_view event_label, const std::optional<std::string>& mode);

// The file that the sound action plays, and the source folder the overlay may be started from
// (empty: none), both fixed when the program is built.
std::filesystem::path sound_file();
std::filesystem::path overlay_source_dir();

}  // namespace hooks
