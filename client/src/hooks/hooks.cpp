// The hook runner: configuration lookup, the action loop, hook programs, the sound, the overlay
// and the hook log. Programs run without a shell; the transcript reaches them only in
// PARLY_TRANSCRIPT, and nothing written to hooks.log carries it.
#include "hooks/hooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/env.h"
#include "common/process.h"
#include "common/runtime_dir.h"
#include "common/utf8.h"
#include "ipc/ui_bus.h"
#include "hooks/actions.h"
#include "hooks/child_process.h"
#include "hooks/clipboard.h"
#include "hooks/shell_words.h"

#ifndef PARLY_HOOK_SOUND_FILE
#define PARLY_HOOK_SOUND_FILE "/usr/share/sounds/freedesktop/stereo/complete.oga"
#endif
#ifndef PARLY_OVERLAY_SOURCE_DIR
#define PARLY_OVERLAY_SOURCE_DIR ""
#endif

namespace hooks {
namespace fs = std::filesystem;

namespace {

constexpr auto kProgramTimeout = std::chrono::seconds(2);
constexpr auto kProgramPollStep = std::chrono::milliseconds(10);
constexpr std::string_view kOverlayProgram = "parly-transcribe-ui";
constexpr std::string_view kOverlayRunTarget = "run-parly-transcribe-ui";

std::optional<std::string> trimmed_env(const char* name) {
  const auto text = parly::common::env_text(name);
  if (!text) return std::nullopt;
  const auto trimmed = parly::common::trim_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

nlohmann::ordered_json overlay_payload(std::string_view event_label, const std::optional<std::string>& mode) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["event"] = std::string(event_label);
  payload["mode"] = mode ? nlohmann::ordered_json(*mode) : nlohmann::ordered_json(nullptr);
  return payload;
}

// The value at event.hooks.transcribe.<event_name>, each dot of the name going one table deeper.
const toml::node* hook_node(const toml::table& config, std::string_view event_name) {
  std::vector<std::string_view> path{"event", "hooks", "transcribe"};
  std::string_view rest = event_name;
  for (;;) {
    const auto dot = rest.find('.');
    path.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  const toml::node* node = &config;
  for (const auto key : path) {
    const toml::table* table = node->as_table();
    if (table == nullptr) return nullptr;
    node = table->get(key);
    if (node == nullptr) return nullptr;
  }
  return node;
}

std::expected<std::vector<std::string>, Error> hook_actions(const toml::table& config, std::string_view event_name) {
  const toml::node* node = hook_node(config, event_name);
  if (node == nullptr) return std::vector<std::string>{};
  if (const auto* text = node->as_string()) return std::vector<std::string>{text->get()};
  if (const auto* array = node->as_array()) {
    std::vector<std::string> actions;
    for (const auto& element : *array) {
      const auto* text = element.as_string();
      if (text == nullptr) {
        return std::unexpected(Error(fmt::format("hook action for transcribe.{} must be a string", event_name)));
      }
      actions.push_back(text->get());
    }
    return actions;
  }
  return std::unexpected(
      Error(fmt::format("hook value for transcribe.{} must be a string or array of strings", event_name)));
}

struct RunContext {
  std::string_view label;
  const std::optional<std::string>& mode;
  std::string_view transcript;
  std::string timestamp;
};

// A hook program that could not be started or awaited: the failure keeps the system's text and
// says what to do, and hooks.log gets it under the hook's name (the action is the configured
// command; the transcript reaches the program only in its environment).
Error program_failure(const RunContext& run, std::string message, const Error& system, std::string_view what_to_do) {
  Error failure(std::move(message), fmt::format("{}; {}", system.chain(), what_to_do));
  append_hook_log(fmt::format("{} hook failed: {}", run.label, failure.chain()));
  return failure;
}

constexpr std::string_view kSpawnAdvice =
    "check that the program is installed and on the daemon's PATH, or correct the hook in config.toml";
constexpr std::string_view kWaitAdvice =
    "whether the command finished is unknown: check what it should have done, and restart the daemon if this repeats";

std::expected<void, Error> run_program(std::string_view action, const RunContext& run) {
  auto words = split_shell_words(action);
  if (!words)
    return std::unexpected(std::move(words).error().context(fmt::format("failed parsing hook command: {}", action)));
  if (words->empty()) return std::unexpected(Error("hook command is empty"));
  SpawnOptions options;
  options.extra_env = {
      fmt::format("PARLY_EVENT={}", run.label),
      fmt::format("PARLY_MODE={}", run.mode.value_or("")),
      fmt::format("PARLY_TRANSCRIPT={}", run.transcript),
      fmt::format("PARLY_TIMESTAMP={}", run.timestamp),
  };
  auto child = spawn_child(*words, options);
  if (!child) {
    return std::unexpected(
        program_failure(run, fmt::format("failed spawning hook command: {}", action), child.error(), kSpawnAdvice));
  }
  const auto status = wait_bounded(child->pid, kProgramTimeout, kProgramPollStep);
  if (!status) {
    return std::unexpected(
        program_failure(run, fmt::format("failed waiting for hook command: {}", action), status.error(), kWaitAdvice));
  }
  if (!status->has_value()) {
    // The program's whole process group goes, so a shell's own children do not outlive it.
    kill_group_and_reap(child->pid);
    return std::unexpected(Error(fmt::format("hook command timed out after {}s: {}", kProgramTimeout.count(), action)));
  }
  if (!exited_successfully(**status)) {
    return std::unexpected(
        Error(fmt::format("hook command failed ({}) with status {}", action, exit_status_text(**status))));
  }
  return {};
}

// A failing sound never fails the run; hooks.log says why under the hook's name.
void play_sound(std::string_view event_label) {
  SpawnOptions options;
  options.stdin_mode = ChildStream::kNull;
  options.stdout_mode = ChildStream::kNull;
  options.stderr_mode = ChildStream::kNull;
  auto child = spawn_child({"paplay", sound_file().string()}, options);
  if (!child) {
    append_hook_log(fmt::format(
        "{} hook failed: sound action failed to run paplay: {}; check that paplay (pulseaudio-utils) is installed",
        event_label, child.error().chain()));
    return;
  }
  const auto status = wait_blocking(child->pid);
  if (!status) {
    append_hook_log(
        fmt::format("{} hook failed: sound action failed waiting for paplay: {}", event_label, status.error().chain()));
  } else if (!exited_successfully(*status)) {
    append_hook_log(fmt::format(
        "{} hook failed: sound action failed with status {}; check that the sound server runs and {} exists",
        event_label, exit_status_text(*status), sound_file().string()));
  }
}

// Whether transcribe-ui.pid names this user's running overlay; a stale file is removed.
bool overlay_running() {
  const auto dir = resolve_runtime_dir();
  if (!dir) return false;
  const fs::path pid_path = *dir / "transcribe-ui.pid";
  bool running = false;
  if (const auto pid = parly::common::read_pid_from_path(pid_path)) running = is_overlay_process(*pid);
  if (!running) {
    std::error_code ignored;
    fs::remove(pid_path, ignored);
  }
  return running;
}

}  // namespace

bool is_overlay_process(std::uint32_t pid) {
  // The overlay installed by name, or the program PARLY_TRANSCRIBE_UI_BIN names (a binary, or a
  // script under its interpreter).
  if (parly::common::process_runs_program(pid, kOverlayProgram)) return true;
  const auto bin = trimmed_env("PARLY_TRANSCRIBE_UI_BIN");
  return bin && parly::common::process_runs_path(pid, *bin);
}

namespace {

std::expected<void, Error> start_overlay() {
  if (const auto bin = trimmed_env("PARLY_TRANSCRIBE_UI_BIN")) {
    auto started = spawn_ui_client_with_args(*bin, {}, std::nullopt);
    if (!started) return std::unexpected(std::move(started).error().context("failed spawning ui client"));
    return {};
  }
  std::vector<std::string> notes;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = exe.parent_path() / kOverlayProgram;
    if (fs::exists(beside, ec)) {
      auto started = spawn_ui_client_with_args(beside.string(), {}, std::nullopt);
      if (started) return {};
      notes.push_back(fmt::format("{} ({})", beside.string(), started.error().chain()));
    }
  }
  {
    auto started = spawn_ui_client_with_args(std::string(kOverlayProgram), {}, std::nullopt);
    if (started) return {};
    notes.push_back(fmt::format("{} ({})", kOverlayProgram, started.error().chain()));
  }
  // Only a checkout chosen when the program was built: the daemon's working folder is whichever
  // one its first client stood in, and its build scripts are nobody's choice to run.
  const fs::path source = overlay_source_dir();
  if (source.empty()) {
    notes.emplace_back("source checkout (not configured)");
  } else if (!fs::exists(source / "CMakeLists.txt", ec)) {
    notes.push_back(fmt::format("source checkout {} (no CMakeLists.txt)", source.string()));
  } else {
    const std::string build_dir = (source / "build").string();
    auto started =
        spawn_ui_client_with_args("cmake", {"--build", build_dir, "--target", std::string(kOverlayRunTarget)}, source);
    if (started) return {};
    notes.push_back(
        fmt::format("cmake --build {} --target {} ({})", build_dir, kOverlayRunTarget, started.error().chain()));
  }
  std::string joined;
  for (const auto& note : notes) {
    if (!joined.empty()) joined += "; ";
    joined += note;
  }
  return std::unexpected(Error(fmt::format("ui client launch attempts failed: {}", joined)));
}

}  // namespace

fs::path sound_file() {
  return fs::path(PARLY_HOOK_SOUND_FILE);
}

fs::path overlay_source_dir() {
  return fs::path(PARLY_OVERLAY_SOURCE_DIR);
}

std::expected<fs::path, Error> resolve_runtime_dir() {
  return parly::common::runtime_dir();
}

std::string hook_log_line(std::chrono::system_clock::time_point now, std::string_view message) {
  return fmt::format("[{}] {}\n", ui_ipc::epoch_millis(now), message);
}

void append_hook_log(std::string_view message) {
  const auto dir = resolve_runtime_dir();
  if (!dir || !parly::common::ensure_private_dir(*dir)) return;
  const fs::path path = *dir / "hooks.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string line = hook_log_line(std::chrono::system_clock::now(), message);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::expected<void, Error> spawn_ui_client_with_args(const std::string& program, const std::vector<std::string>& args,
                                                     const std::optional<fs::path>& working_dir) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  options.stdin_mode = ChildStream::kNull;
  options.stdout_mode = ChildStream::kNull;
  options.stderr_mode = ChildStream::kNull;
  options.working_dir = working_dir;
  auto child = spawn_child(argv, options);
  if (!child) return std::unexpected(std::move(child).error());
  // Without a waiter the overlay still runs; it is reaped when the daemon ends.
  if (auto watched = detached_child_waiters().watch(child->pid); !watched) {
    append_hook_log(
        fmt::format("ui client {} started, but its end cannot be awaited: {}; it is reaped when the daemon ends",
                    program, watched.error().chain()));
  }
  return {};
}

void show_ui(std::string_view event_label, const std::optional<std::string>& mode) {
  if (!overlay_running()) {
    if (auto started = start_overlay(); !started) {
      const std::string message = fmt::format("parly show_ui: failed to start ui client: {}", started.error().chain());
      std::fputs((message + "\n").c_str(), stderr);
      std::fflush(stderr);
      append_hook_log(message);
    }
  }
  ui_ipc::emit_event("ui.show", overlay_payload(event_label, mode));
}

void hide_ui(std::string_view event_label, const std::optional<std::string>& mode) {
  ui_ipc::emit_event("ui.hide", overlay_payload(event_label, mode));
}

std::expected<HookExecutionResult, Error> execute_actions(std::string_view event_label,
                                                          const std::optional<std::string>& mode,
                                                          std::string_view transcript,
                                                          const std::vector<std::string>& actions) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::unexpected(Error("system clock is before UNIX epoch"));
  const RunContext run{event_label, mode, transcript,
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count())};
  ClipboardSession clipboard;
  clipboard.set_hook_name(std::string(event_label));
  std::optional<bool> clipboard_there;  // asked once per run, at its first clipboard action
  for (const auto& action : actions) {
    auto parsed = parse_action(action);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    if (const auto* builtin = std::get_if<BuiltinAction>(&*parsed)) {
      switch (*builtin) {
        case BuiltinAction::kCopy:
        case BuiltinAction::kStash:
        case BuiltinAction::kPaste:
        case BuiltinAction::kUnstash:
          if (!clipboard_there) clipboard_there = clipboard_reachable();
          if (!*clipboard_there) {
            const std::string notice =
                fmt::format("parly hooks: {} skipped: no X display or Wayland socket is reachable", action);
            std::fputs((notice + "\n").c_str(), stderr);
            std::fflush(stderr);
            append_hook_log(notice);
            break;
          }
          if (auto done = clipboard.execute_builtin(action, transcript); !done)
            return std::unexpected(std::move(done).error());
          break;
        case BuiltinAction::kSound:
          play_sound(event_label);
          break;
        case BuiltinAction::kShowUi:
          show_ui(event_label, mode);
          break;
        case BuiltinAction::kHideUi:
          hide_ui(event_label, mode);
          break;
      }
    } else if (const auto* pause = std::get_if<SleepAction>(&*parsed)) {
      if (pause->ms > 0) std::this_thread::sleep_for(sleep_duration(pause->ms));
    } else if (auto ran = run_program(action, run); !ran) {
      return std::unexpected(std::move(ran).error());
    }
  }
  return HookExecutionResult{std::string(event_label), actions};
}

std::expected<HookExecutionResult, Error> run_event_hooks(const toml::table& config, std::string_view event_name,
                                                          const std::optional<std::string>& mode,
                                                          std::string_view transcript, bool print_result) {
  const std::string label = fmt::format("transcribe.{}", event_name);
  auto actions = hook_actions(config, event_name);
  if (!actions) return std::unexpected(std::move(actions).error());
  if (actions->empty()) {
    if (print_result) print_line(fmt::format("no hooks configured for {}", label));
    return HookExecutionResult{label, {}};
  }
  auto result = execute_actions(label, mode, transcript, *actions);
  if (result && print_result) print_line(fmt::format("ran {} hook action(s) for {}", result->actions.size(), label));
  return result;
}

std::expected<HookExecutionResult, Error> run_transcribe_start_hooks_with_transcript(
    const toml::table& config, const std::optional<std::string>& mode, std::string_view transcript, bool print_result) {
  const std::string event = mode ? fmt::format("start_{}", *mode) : std::string("start");
  // The window the user dictates into: the stop's paste goes there and nowhere else.
  remember_dictation_window();
  return run_event_hooks(config, event, mode, transcript, print_result);
}

std::expected<HookExecutionResult, Error> run_stop_hooks_with_transcript(const toml::table& config,
                                                                         const std::optional<std::string>& mode,
                                                                         std::string_view transcript,
                                                                         bool print_result) {
  const std::string event = mode ? fmt::format("stop_{}", *mode) : std::string("stop");
  auto ran = run_event_hooks(config, event, mode, transcript, print_result);
  forget_dictation_window();
  return ran;
}

std::expected<void, Error> validate_hook_config(const toml::table& root) {
  const auto* event = root.get_as<toml::table>("event");
  const toml::node* hooks_node = event != nullptr ? event->get("hooks") : nullptr;
  if (hooks_node == nullptr) return {};
  const auto* groups = hooks_node->as_table();
  if (groups == nullptr) return std::unexpected(Error("event.hooks must be a TOML table"));
  std::vector<std::string> group_names;
  for (const auto& [name, _] : *groups) group_names.emplace_back(name.str());
  std::sort(group_names.begin(), group_names.end());
  for (const auto& group : group_names) {
    const auto* events = groups->get_as<toml::table>(group);
    if (events == nullptr) {
      return std::unexpected(
          Error(fmt::format("event.hooks.{0} must be a TOML table (use event.hooks.{0}.<event>)", group)));
    }
    std::vector<std::string> event_names;
    for (const auto& [name, _] : *events) event_names.emplace_back(name.str());
    std::sort(event_names.begin(), event_names.end());
    for (const auto& name : event_names) {
      const toml::node* value = events->get(name);
      if (value->is_string()) continue;
      if (const auto* array = value->as_array()) {
        for (const auto& element : *array) {
          if (!element.is_string()) {
            return std::unexpected(
                Error(fmt::format("event.hooks.{}.{} must contain only string actions", group, name)));
          }
        }
        continue;
      }
      return std::unexpected(Error(fmt::format("event.hooks.{}.{} must be a string or array of strings", group, name)));
    }
  }
  return {};
}

}  // namespace hooks
