// Dispatch on the parsed verb. The `config` verbs and the `serve` pass-through are carried out
// here; every other verb goes to its handler in the table below.
#include "main/dispatch.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <type_traits>

#include "config/config.h"
#include "daemon/daemon_process.h"
#include "main/config_verbs.h"
#include "main/daemon_verbs.h"
#include "main/doctor.h"
#include "main/input.h"
#include "main/stream_verb.h"
#include "main/run/serve_passthrough.h"
#include "main/transcribe_file.h"
#include "replacements/post_processor.h"

namespace dispatch {
namespace {

template <typename... Args>
auto unavailable() {
  return [](Args...) -> Status { return std::unexpected(not_available()); };
}

// Inherits from each lambda it is given and brings their call operators into one overload set, so
// std::visit picks the lambda by the alternative's type. The sets in this file have no catch-all,
// so a new command alternative fails to compile until a lambda is added for it.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Turns a handler's result into an exit status: success becomes 0 and a failure is passed on
// unchanged. Handlers therefore cannot choose another number; only the `serve` branch of run,
// which bypasses this, can.
std::expected<int, Error> done(Status status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return 0;
}

namespace tc = cli::transcribe_command;
namespace ic = cli::input_command;

std::expected<int, Error> run_input(const cli::InputCommand& command, bool json, const Handlers& h) {
  return std::visit(Overloaded{
                        [&](const ic::Show&) { return done(h.input_show(json)); },
                        [&](const ic::List&) { return done(h.input_list(json)); },
                        [&](const ic::Set& set) { return done(h.input_set(set.id, set.name, json)); },
                    },
                    command);
}

// Takes the whole command line rather than just the json flag, because file transcription also
// needs profile. Two arguments are easy to misread: no_debug is inverted, so the default of false
// becomes include_debug true, and the stream verb gets its own jsonl flag instead of the global
// json.
std::expected<int, Error> run_transcribe(const cli::TranscribeCommand& command, const cli::Cli& cli,
                                         const Handlers& h) {
  const bool json = cli.json;
  return std::visit(
      Overloaded{
          [&](const tc::Start& s) {
            // The enum becomes text because the handler takes the mode as an optional string. An
            // omitted mode stays empty and is passed on as such, so no default is chosen here.
            std::optional<std::string> mode;
            if (s.mode) mode = std::string(cli::to_string(*s.mode));
            return done(h.transcribe_start(mode, s.hook_mode, s.background, s.debug, s.debug_json, json));
          },
          [&](const tc::Status& s) { return done(h.transcribe_status(json, !s.no_debug)); },
          [&](const tc::Stream& s) { return done(h.transcribe_stream(s.jsonl)); },
          [&](const tc::Pause&) { return done(h.transcribe_pause(json)); },
          [&](const tc::Resume&) { return done(h.transcribe_resume(json)); },
          [&](const tc::File& f) { return done(h.transcribe_file(f.path, f.output, f.language, json, cli.profile)); },
          [&](const tc::Stop& s) { return done(h.transcribe_stop(s.mode, json)); },
      },
      command);
}

// The input verbs each load the configuration afresh, print to standard output, save through the
// configuration's own safe save and reload a running daemon over its control socket.
Status input_show(bool json) {
  auto config = config::load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  return parly::input::show(*config, json, std::cout);
}

Status input_list(bool json) {
  auto config = config::load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  return parly::input::list(*config, json, std::cout);
}

// This function neither saves nor reloads. It hands both steps to parly::input::set as callables,
// and that function decides whether and when they run. A configuration that fails to load ends the
// verb before either can happen.
Status input_set(const std::optional<std::string>& id, const std::optional<std::string>& name, bool json) {
  auto config = config::load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  const parly::input::SaveConfig save = [](const toml::table& table) { return config::save_config(table); };
  const parly::input::ReloadRuntime reload = [] { return parly::input::reload_runtime_if_running(); };
  return parly::input::set(*config, {.id = id, .name = name}, json, save, reload, std::cout);
}

// The configuration, loaded only once the file has passed its checks, and its dictation rules,
// compiled once the server client is built.
std::expected<parly::transcribe::TranscribeFileSetup, Error> load_transcribe_setup() {
  auto config = config::load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  return parly::transcribe::TranscribeFileSetup{
      .config = std::move(*config),
      .compile_rules = [](const toml::table& table) -> std::expected<parly::transcribe::TextPostProcessor, Error> {
        // Runs when compile_rules is called, not when the setup is loaded, so an error in the
        // rules surfaces at that later point and is separate from an error in loading the
        // configuration.
        auto rules = replacements::DictationPostProcessor::from_config(table);
        if (!rules) return std::unexpected(std::move(rules.error()));
        // The compiled rules are local to this call, so the returned closure owns them through a
        // shared pointer and they stay alive as long as it does. Copies of the closure share one
        // compiled set, which is const.
        auto shared = std::make_shared<const replacements::DictationPostProcessor>(std::move(*rules));
        return [shared](std::string text) { return shared->apply(text); };
      },
  };
}

// Translates the parsed fields into the options of the transcription module, which takes paths as
// strings. An omitted output stays empty rather than becoming an empty path.
Status transcribe_file(const std::filesystem::path& path, const std::optional<std::filesystem::path>& output,
                       const std::optional<std::string>& language, bool json, bool profile) {
  parly::transcribe::TranscribeFileOptions options{
      .path = path.string(),
      .json = json,
      .output = output ? std::optional<std::string>(output->string()) : std::nullopt,
      .language = language,
      .profile = profile,
  };
  // The loader is passed as a function and not called here, which is what lets the configuration
  // load wait until the file has been checked. Both streams are handed over as well, so the module
  // does not have to name them.
  return parly::transcribe::transcribe_file(options, load_transcribe_setup, std::cout, std::cerr);
}

}  // namespace

Error not_available() {
  return Error("not available in this build yet");
}

// Fills every entry of the table. An entry left empty would still compile, but calling an empty
// std::function throws std::bad_function_call, so a new field in Handlers needs an assignment
// here.
Handlers default_handlers() {
  // Each entry is replaced by its module's handler as that module joins the build.
  Handlers h;
  h.start = parly::daemon::start;
  h.stop = parly::daemon::stop;
  h.status = parly::daemon::status;
  h.doctor = doctor::run;
  h.reload = parly::daemon::reload;
  h.input_show = input_show;
  h.input_list = input_list;
  h.input_set = input_set;
  h.transcribe_start = parly::daemon::transcribe_start;
  h.transcribe_status = parly::daemon::transcribe_status;
  h.transcribe_stream = parly::daemon::transcribe_stream;
  h.transcribe_pause = parly::daemon::transcribe_pause;
  h.transcribe_resume = parly::daemon::transcribe_resume;
  h.transcribe_file = transcribe_file;
  h.transcribe_stop = parly::daemon::transcribe_stop;
  h.run_daemon = [] { return parly::daemon::run_foreground(); };
  return h;
}

// Goes through the given table for all verbs but `config` and `serve`, so a caller can pass
// handlers of its own to replace the rest. The nested input and transcribe commands get a second
// visit in their own functions.
std::expected<int, Error> run(const cli::Cli& cli, const Handlers& h) {
  const bool json = cli.json;
  return std::visit(Overloaded{
                        [&](const cli::verb::Start&) { return done(h.start(json)); },
                        [&](const cli::verb::Stop&) { return done(h.stop(json)); },
                        [&](const cli::verb::Status&) { return done(h.status(json)); },
                        [&](const cli::verb::Doctor&) { return done(h.doctor(json)); },
                        [&](const cli::verb::Reload&) { return done(h.reload(json)); },
                        [&](const cli::verb::Input& v) { return run_input(v.command, json, h); },
                        [&](const cli::verb::Transcribe& v) { return run_transcribe(v.command, cli, h); },
                        [&](const cli::verb::Config& v) -> std::expected<int, Error> {
                          // The config verbs return their text instead of printing it, so a
                          // failure leaves standard output untouched.
                          auto text = config_verbs::run(v.command, json);
                          if (!text) return std::unexpected(std::move(text.error()));
                          // Written by length and with nothing appended: the text already carries
                          // whatever line ending it needs, and a zero byte inside it would not cut
                          // it short.
                          std::fwrite(text->data(), 1, text->size(), stdout);
                          return 0;
                        },
                        [&](const cli::verb::Serve& v) { return serve_passthrough::run(v.args, json); },
                        [&](const cli::verb::Daemon&) { return done(h.run_daemon()); },
                    },
                    cli.command);
}

}  // namespace dispatch
