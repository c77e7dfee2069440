// Dispatch on the parsed verb. The `config` verbs and the `serve` pass-through are carried out
// here; every other verb goes to its handler in the table below.
#include "main/dispatch.h"

#include <cstdio>
#include <type_traits>

#include "daemon/daemon_process.h"
#include "main/config_verbs.h"
#include "main/run/serve_passthrough.h"

namespace dispatch {
namespace {

template <typename... Args>
auto unavailable() {
  return [](Args...) -> Status { return std::unexpected(not_available()); };
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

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

std::expected<int, Error> run_transcribe(const cli::TranscribeCommand& command, const cli::Cli& cli,
                                         const Handlers& h) {
  const bool json = cli.json;
  return std::visit(
      Overloaded{
          [&](const tc::Start& s) {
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

}  // namespace

Error not_available() { return Error("not available in this build yet"); }

Handlers default_handlers() {
  // Each entry is replaced by its module's handler as that module joins the build.
  Handlers h;
  h.start = unavailable<bool>();              // daemon::start
  h.stop = unavailable<bool>();               // daemon::stop
  h.status = unavailable<bool>();             // daemon::status
  h.doctor = unavailable<bool>();             // doctor::run
  h.reload = unavailable<bool>();             // daemon::reload
  h.input_show = unavailable<bool>();         // input::show
  h.input_list = unavailable<bool>();         // input::list
  h.input_set = unavailable<const std::optional<std::string>&, const std::optional<std::string>&, bool>();  // input::set
  h.transcribe_start = unavailable<const std::optional<std::string>&, const std::optional<std::string>&, bool, bool,
                                   bool, bool>();  // daemon::transcribe_start
  h.transcribe_status = unavailable<bool, bool>();  // daemon::transcribe_status
  h.transcribe_stream = unavailable<bool>();        // daemon::transcribe_stream
  h.transcribe_pause = unavailable<bool>();         // daemon::transcribe_pause
  h.transcribe_resume = unavailable<bool>();        // daemon::transcribe_resume
  h.transcribe_file = unavailable<const std::filesystem::path&, const std::optional<std::filesystem::path>&,
                                  const std::optional<std::string>&, bool, bool>();  // file_transcription::transcribe_file
  h.transcribe_stop = unavailable<const std::optional<std::string>&, bool>();  // daemon::transcribe_stop
  h.run_daemon = [] { return parly::daemon::run_foreground(); };
  return h;
}

std::expected<int, Error> run(const cli::Cli& cli, const Handlers& h) {
  const bool json = cli.json;
  return std::visit(
      Overloaded{
          [&](const cli::verb::Start&) { return done(h.start(json)); },
          [&](const cli::verb::Stop&) { return done(h.stop(json)); },
          [&](const cli::verb::Status&) { return done(h.status(json)); },
          [&](const cli::verb::Doctor&) { return done(h.doctor(json)); },
          [&](const cli::verb::Reload&) { return done(h.reload(json)); },
          [&](const cli::verb::Input& v) { return run_input(v.command, json, h); },
          [&](const cli::verb::Transcribe& v) { return run_transcribe(v.command, cli, h); },
          [&](const cli::verb::Config& v) -> std::expected<int, Error> {
            auto text = config_verbs::run(v.command, json);
            if (!text) return std::unexpected(std::move(text.error()));
            std::fwrite(text->data(), 1, text->size(), stdout);
            return 0;
          },
          [&](const cli::verb::Serve& v) { return serve_passthrough::run(v.args, json); },
          [&](const cli::verb::Daemon&) { return done(h.run_daemon()); },
      },
      cli.command);
}

}  // namespace dispatch
