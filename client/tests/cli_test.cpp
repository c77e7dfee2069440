// The command tree through the real parser: one table of command lines with the record they give,
// one with the parser's own answers (status and the stream it writes to), and the dispatch of a
// parsed record to the handler table.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli.h"
#include "main/dispatch.h"

namespace {

using cli::Cli;
namespace tc = cli::transcribe_command;
namespace ic = cli::input_command;
namespace cc = cli::config_command;

// The first element stands where a program finds its own path, so the words under test begin at
// index 1: {"status"} becomes two elements. The usage texts expected further down name parly-cli
// without this directory.
std::vector<std::string> argv_of(const std::vector<std::string>& words) {
  std::vector<std::string> out{"/usr/local/bin/parly-cli"};
  out.insert(out.end(), words.begin(), words.end());
  return out;
}

// std::get throws std::bad_variant_access when the record holds another verb, so a bare call with
// its result dropped is already a check: the wrong verb fails the test. The reference returned
// points into c and is good only as long as c lives.
template <typename Verb>
const Verb& verb_of(const Cli& c) {
  return std::get<Verb>(c.command);
}

// Two variants deep: the outer one picks the verb, the inner one the subcommand of transcribe. A
// wrong alternative at either level throws, so callers need no separate check of which command was
// parsed.
const tc::Start& start_of(const Cli& c) {
  return std::get<tc::Start>(verb_of<cli::verb::Transcribe>(c).command);
}
const tc::File& file_of(const Cli& c) {
  return std::get<tc::File>(verb_of<cli::verb::Transcribe>(c).command);
}
const tc::Stop& stop_of(const Cli& c) {
  return std::get<tc::Stop>(verb_of<cli::verb::Transcribe>(c).command);
}
const ic::Set& input_set_of(const Cli& c) {
  return std::get<ic::Set>(verb_of<cli::verb::Input>(c).command);
}
// Serve has no inner variant. Its words stay a flat list in the order they were typed, which is
// what the forwarding rows compare.
const std::vector<std::string>& serve_args_of(const Cli& c) {
  return verb_of<cli::verb::Serve>(c).args;
}

// One accepted command line and what must hold for its record. The check is a function rather than
// an expected record, so each row looks only at the fields it is about.
struct ParsedCase {
  std::vector<std::string> args;
  std::function<void(const Cli&)> check;
};

// Covers the command lines that give a record. The order of the rows has no meaning, as each is
// parsed afresh.
TEST(CommandTree, AcceptedCommandLines) {
  using V = std::vector<std::string>;
  const std::vector<ParsedCase> cases = {
      {{"--json", "status"},
       [](const Cli& c) {
         EXPECT_TRUE(c.json);
         verb_of<cli::verb::Status>(c);
       }},
      {{"status", "--json"},
       [](const Cli& c) {
         EXPECT_TRUE(c.json);
         verb_of<cli::verb::Status>(c);
       }},
      // A global flag given again at another level.
      {{"--json", "status", "--json"},
       [](const Cli& c) {
         // The same flag may stand once per level. Twice at one level is refused, as the row with
         // status and two --json flags in the ParserAnswers table shows.
         EXPECT_TRUE(c.json);
         verb_of<cli::verb::Status>(c);
       }},
      {{"--profile", "transcribe", "--profile", "file", "a.wav", "--profile"},
       [](const Cli& c) {
         // Three levels here: before transcribe, before file, and after the path. All three land
         // in the one flag of the record.
         EXPECT_TRUE(c.profile);
         EXPECT_EQ(file_of(c).path, "a.wav");
       }},
      {{"start"},
       [](const Cli& c) {
         EXPECT_FALSE(c.json);
         EXPECT_FALSE(c.profile);
         // The top-level start is a verb of its own, a different alternative from the start under
         // transcribe that start_of reads.
         verb_of<cli::verb::Start>(c);
       }},
      {{"--profile", "transcribe", "file", "a.wav"},
       [](const Cli& c) {
         EXPECT_TRUE(c.profile);
         EXPECT_EQ(file_of(c).path, "a.wav");
       }},
      {{"transcribe", "file", "a.wav", "--profile"},
       [](const Cli& c) {
         EXPECT_TRUE(c.profile);
         EXPECT_EQ(file_of(c).path, "a.wav");
         // An output that was not given stays an empty optional and not an empty string, so the
         // handler can tell the two apart.
         EXPECT_FALSE(file_of(c).output);
       }},
      {{"transcribe", "start", "--bg"}, [](const Cli& c) { EXPECT_TRUE(start_of(c).background); }},
      {{"transcribe", "start", "--background"}, [](const Cli& c) { EXPECT_TRUE(start_of(c).background); }},
      {{"transcribe", "start"},
       [](const Cli& c) {
         const auto& s = start_of(c);
         EXPECT_FALSE(s.background || s.debug || s.debug_json);
         EXPECT_FALSE(s.mode);
         EXPECT_FALSE(s.hook_mode);
       }},
      {{"transcribe", "start", "--debug", "--debug-json", "--hook-mode", "live_insert", "--mode", "batch"},
       [](const Cli& c) {
         const auto& s = start_of(c);
         EXPECT_TRUE(s.debug && s.debug_json);
         // An optional compared with a plain value is unequal when empty, so this also proves the
         // option was set, with no has_value check first.
         EXPECT_EQ(s.hook_mode, "live_insert");
         EXPECT_EQ(s.mode, cli::TranscribeMode::batch);
       }},
      {{"transcribe", "start", "--mode=live"},
       [](const Cli& c) { EXPECT_EQ(start_of(c).mode, cli::TranscribeMode::live); }},
      {{"transcribe", "file", "a.wav", "-o", "out.txt"}, [](const Cli& c) { EXPECT_EQ(file_of(c).output, "out.txt"); }},
      {{"transcribe", "file", "a.wav", "-oout.txt"}, [](const Cli& c) { EXPECT_EQ(file_of(c).output, "out.txt"); }},
      {{"transcribe", "file", "a.wav", "-o=out.txt"}, [](const Cli& c) { EXPECT_EQ(file_of(c).output, "out.txt"); }},
      {{"transcribe", "file", "--output", "out.txt", "a.wav"},
       [](const Cli& c) { EXPECT_EQ(file_of(c).output, "out.txt"); }},
      {{"transcribe", "file", "a.wav", "--output=out.txt", "--language", "fr"},
       [](const Cli& c) {
         EXPECT_EQ(file_of(c).output, "out.txt");
         EXPECT_EQ(file_of(c).language, "fr");
       }},
      {{"transcribe", "stop"}, [](const Cli& c) { EXPECT_FALSE(stop_of(c).mode); }},
      {{"transcribe", "stop", "live_insert", "--json"},
       [](const Cli& c) {
         EXPECT_EQ(stop_of(c).mode, "live_insert");
         EXPECT_TRUE(c.json);
       }},
      {{"transcribe", "status", "--no-debug"},
       [](const Cli& c) { EXPECT_TRUE(std::get<tc::Status>(verb_of<cli::verb::Transcribe>(c).command).no_debug); }},
      {{"transcribe", "stream", "--jsonl"},
       [](const Cli& c) { EXPECT_TRUE(std::get<tc::Stream>(verb_of<cli::verb::Transcribe>(c).command).jsonl); }},
      {{"input", "set", "2"},
       [](const Cli& c) {
         // The id is kept as text, so "2" is compared as a string and not as a number. Exactly one
         // of id and name is filled: both together, or neither, is a parser error in the other
         // table.
         EXPECT_EQ(input_set_of(c).id, "2");
         EXPECT_FALSE(input_set_of(c).name);
       }},
      {{"input", "set", "--name", "USB Mic"},
       [](const Cli& c) {
         EXPECT_FALSE(input_set_of(c).id);
         EXPECT_EQ(input_set_of(c).name, "USB Mic");
       }},
      {{"input", "list", "--json"},
       [](const Cli& c) {
         EXPECT_TRUE(c.json);
         std::get<ic::List>(verb_of<cli::verb::Input>(c).command);
       }},
      {{"config", "get", "audio.device"},
       [](const Cli& c) { EXPECT_EQ(std::get<cc::Get>(verb_of<cli::verb::Config>(c).command).key, "audio.device"); }},
      {{"config", "set", "K", "--", "-x"},
       [](const Cli& c) {
         // The "--" ends the options, so "-x" is taken as the value. Without it the same words are
         // refused with "unexpected argument '-x' found".
         const auto& set = std::get<cc::Set>(verb_of<cli::verb::Config>(c).command);
         EXPECT_EQ(set.key, "K");
         EXPECT_EQ(set.value, "-x");
         EXPECT_FALSE(set.json_value);
       }},
      {{"config", "set", "--json-value", "realtime.commit_ms", "300"},
       [](const Cli& c) {
         const auto& set = std::get<cc::Set>(verb_of<cli::verb::Config>(c).command);
         EXPECT_EQ(set.value, "300");
         EXPECT_TRUE(set.json_value);
         // --json-value belongs to config set alone. It must not be mistaken for the global
         // --json, which would change the output format.
         EXPECT_FALSE(c.json);
       }},
      {{"serve", "--port", "5000", "--json"},
       [](const Cli& c) {
         // The first word that serve does not know itself, here --port, starts the forwarded part.
         // Everything after it is passed on untouched, so this --json reaches args and leaves the
         // global flag off.
         EXPECT_FALSE(c.json);
         EXPECT_EQ(serve_args_of(c), (V{"--port", "5000", "--json"}));
       }},
      {{"serve", "--json", "--port", "5000"},
       [](const Cli& c) {
         // Before the first forwarded word --json is still the global flag. It is taken out, and
         // only the two words after it are forwarded.
         EXPECT_TRUE(c.json);
         EXPECT_EQ(serve_args_of(c), (V{"--port", "5000"}));
       }},
      {{"serve", "--help"}, [](const Cli& c) { EXPECT_EQ(serve_args_of(c), (V{"--help"})); }},
      {{"serve", "-h", "x"},
       [](const Cli& c) {
         // Help flags are forwarded as well, so the command line parses as a normal serve command
         // instead of ending with a help text.
         EXPECT_EQ(serve_args_of(c), (V{"-h", "x"}));
       }},
      {{"serve", "model", "list", "--profile"},
       [](const Cli& c) {
         EXPECT_FALSE(c.profile);
         EXPECT_EQ(serve_args_of(c), (V{"model", "list", "--profile"}));
       }},
      {{"serve"}, [](const Cli& c) { EXPECT_TRUE(serve_args_of(c).empty()); }},
      {{"__daemon"}, [](const Cli& c) { verb_of<cli::verb::Daemon>(c); }},
  };
  // Inside this loop tc is the row and hides the namespace alias tc, which the lambdas above still
  // use.
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    const auto parsed = cli::parse(argv_of(tc.args));
    // Must come before the dereference below. The message is built only on failure, so error() is
    // not touched on a success, and the first refused row ends the whole test.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().err;
    tc.check(*parsed);
  }
}

// One command line that ends in the parser itself, with the status and text it gives instead of a
// record.
struct ExitCase {
  std::vector<std::string> args;
  // In this table 0 goes with help or a version that was asked for, and 2 with a command line that
  // cannot be run.
  int status;
  bool on_stdout;  // where the text goes: standard output, else standard error
  // Pieces that must each occur somewhere in the text, in no set order, so the layout around them
  // may change without touching the rows.
  std::vector<std::string> contains;
};

// A missing subcommand prints the same kind of help as --help, but as an error: {"input"} gives
// status 2 on standard error, while {"transcribe", "file", "-h"} gives 0 on standard output.
TEST(CommandTree, ParserAnswers) {
  const std::vector<ExitCase> cases = {
      {{}, 2, false, {"A real-time CLI transcription tool", "Usage: parly-cli [OPTIONS] <COMMAND>", "transcribe"}},
      {{"--json"}, 2, false, {"A real-time CLI transcription tool", "Commands:"}},
      {{"--version"}, 0, true, {"parly 0.1.41\n"}},
      {{"-V"}, 0, true, {"parly 0.1.41\n"}},
      {{"--help"}, 0, true, {"Emit machine-readable output where supported", "Pass through to parly-serve binary"}},
      {{"input"}, 2, false, {"Manage input devices", "Show current configured input device"}},
      {{"transcribe"}, 2, false, {"Manage transcription lifecycle", "Begin realtime transcription capture"}},
      {{"config"}, 2, false, {"Manage configuration", "Show merged config values"}},
      {{"transcribe", "start", "--mode", "Batch"},
       2,
       false,
       {"invalid value 'Batch'", "[possible values: live, batch]"}},
      {{"input", "set"}, 2, false, {"the following required arguments were not provided", "<ID>"}},
      {{"input", "set", "2", "--name", "USB Mic"}, 2, false, {"cannot be used with", "--name <NAME>", "[ID]"}},
      {{"input", "set", "--name", "USB Mic", "2"}, 2, false, {"cannot be used with"}},
      {{"config", "set", "K", "-x"}, 2, false, {"unexpected argument '-x' found"}},
      {{"transcribe", "file"}, 2, false, {"<PATH>"}},
      {{"transcribe", "file", "a.wav", "-o"}, 2, false, {"a value is required for '--output <OUTPUT>'"}},
      {{"bogus"}, 2, false, {"unrecognized subcommand 'bogus'"}},
      {{"status", "extra"}, 2, false, {"unexpected argument 'extra' found"}},
      {{"status", "--version"}, 2, false, {"unexpected argument '--version' found"}},
      {{"status", "--json", "--json"}, 2, false, {"cannot be used multiple times"}},
      {{"transcribe", "start", "--help"},
       0,
       true,
       {"Usage: parly-cli transcribe start [OPTIONS]", "[aliases: --bg]", "[possible values: live, batch]",
        "Emit simple profiling timing where supported"}},
      {{"transcribe", "file", "-h"}, 0, true, {"-o, --output <OUTPUT>", "Audio file to transcribe"}},
      {{"help", "transcribe", "stop"}, 0, true, {"Usage: parly-cli transcribe stop [OPTIONS] [MODE]"}},
      {{"config", "help", "set"}, 0, true, {"Parse value as JSON instead of raw string"}},
      {{"help", "serve"}, 0, true, {"Arguments forwarded to parly-serve unchanged", "[ARGS]..."}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    const auto parsed = cli::parse(argv_of(tc.args));
    // error() may only be read when there is no value, so a row that parses after all has to stop
    // the test here.
    ASSERT_FALSE(parsed.has_value());
    const auto& exit = parsed.error();
    EXPECT_EQ(exit.status, tc.status);
    const std::string& text = tc.on_stdout ? exit.out : exit.err;
    // The stream not named by the row must stay empty, so an error text cannot slip into output
    // that a script reads.
    EXPECT_TRUE((tc.on_stdout ? exit.err : exit.out).empty());
    for (const auto& piece : tc.contains) EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
  }
}

// The hidden verb still parses, as the last row of the accepted table shows. Only its mention in
// the help is ruled out.
TEST(CommandTree, HiddenDaemonVerbAndServeWithoutHelpFlag) {
  const auto help = cli::parse(argv_of({"--help"}));
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().out.find("__daemon"), std::string::npos);
  // Asked through the help command, because "serve --help" is a valid command that forwards the
  // flag and gives no help text to look at.
  const auto serve_help = cli::parse(argv_of({"help", "serve"}));
  ASSERT_FALSE(serve_help.has_value());
  // Since serve passes --help on, its page must not list the flag as one of its own.
  EXPECT_EQ(serve_help.error().out.find("--help"), std::string::npos);
}

// The handler of each verb gets the arguments its row of the table names.
TEST(Dispatch, HandlersGetTheirArguments) {
  // One string per handler call, in call order. The lambdas hold it by reference, so it is
  // declared ahead of the handler table.
  std::vector<std::string> calls;
  // Starts from the real handlers and replaces four of them. The command lines below reach only
  // those four; a new one for another verb needs its own fake first, or the default handler runs.
  dispatch::Handlers h = dispatch::default_handlers();
  h.transcribe_start = [&](const std::optional<std::string>& mode, const std::optional<std::string>& hook, bool bg,
                           bool debug, bool debug_json, bool json) -> dispatch::Status {
    // An option not given is written as "-". The digits are background, debug, debug_json and json
    // in that order, so "1000" means background alone.
    calls.push_back("start mode=" + mode.value_or("-") + " hook=" + hook.value_or("-") + " " + std::to_string(bg) +
                    std::to_string(debug) + std::to_string(debug_json) + std::to_string(json));
    return {};
  };
  h.transcribe_status = [&](bool json, bool include_debug) -> dispatch::Status {
    // The second digit is the opposite of the flag typed: no flag gives include_debug 1 and
    // "status 01", while --no-debug with --json gives "status 10".
    calls.push_back("status " + std::to_string(json) + std::to_string(include_debug));
    return {};
  };
  h.transcribe_file = [&](const std::filesystem::path& path, const std::optional<std::filesystem::path>& out,
                          const std::optional<std::string>& language, bool json, bool profile) -> dispatch::Status {
    calls.push_back("file " + path.string() + " " + out.value_or("-").string() + " " + language.value_or("-") + " " +
                    std::to_string(json) + std::to_string(profile));
    return {};
  };
  h.input_set = [&](const std::optional<std::string>& id, const std::optional<std::string>& name,
                    bool json) -> dispatch::Status {
    calls.push_back("input " + id.value_or("-") + " " + name.value_or("-") + " " + std::to_string(json));
    // The call is recorded first and then fails, so the test sees both that the handler ran and
    // that its error came back.
    return std::unexpected(dispatch::Error("no such device"));
  };
  // The parse result is dereferenced directly, so the words given here must form a command line
  // that the parser accepts.
  const auto run = [&](const std::vector<std::string>& args) { return dispatch::run(*cli::parse(argv_of(args)), h); };

  // A result that holds an error does not compare equal to 0, so this checks success and exit
  // status together.
  EXPECT_EQ(run({"transcribe", "start", "--mode", "batch", "--bg"}), 0);
  EXPECT_EQ(run({"--json", "transcribe", "start", "--hook-mode", "copy"}), 0);
  EXPECT_EQ(run({"transcribe", "status"}), 0);
  EXPECT_EQ(run({"transcribe", "status", "--no-debug", "--json"}), 0);
  EXPECT_EQ(run({"transcribe", "file", "a.wav", "-o", "t.txt", "--profile"}), 0);
  const auto failed = run({"input", "set", "--name", "Mic"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().chain(), "no such device");
  // Comparing the whole list also fixes the number and order of calls: a handler run twice, or one
  // not run, fails here.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "start mode=batch hook=- 1000",
                       "start mode=- hook=copy 0001",
                       "status 01",
                       "status 10",
                       "file a.wav t.txt - 01",
                       "input - Mic 0",
                   }));
}

}  // namespace
