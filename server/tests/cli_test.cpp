// The three command lines through the real parser: accepted lists and the records they give,
// refusals with status 2, and the help and version texts with the program's own wording.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/cli.h"

namespace {

using serve::BackendChoice;
using serve::Cli;
using serve::ServeMode;
using serve::cli::CliExit;

// Feeds word lists to the start, model and calibrate-live parsers and checks the std::expected
// that comes back. A parsed line gives a record; everything else arrives as a CliExit, where help
// and version requests have status 0 and text in out, and refusals have status 2 and text in err.
// Parsers get the program name as the first word, so the word lists are always put behind one.
// Accepted lines, refusals and help texts are mostly table rows run by a loop or a shared helper,
// so a new case is usually a new row.
std::vector<std::string> argv_of(std::initializer_list<const char*> words) {
  std::vector<std::string> out{"/opt/parly/bin/parly-serve"};
  for (const char* w : words) out.emplace_back(w);
  return out;
}

// The optional members must stay empty rather than take a default, so that an omitted option can
// be told from a given one. Host, port, model, backend, temperature and mode carry real defaults
// instead.
TEST(StartCli, NoArgumentsGiveEveryDefault) {
  const auto cli = serve::cli::parse_start_cli(argv_of({}));
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(cli->host, "127.0.0.1");
  EXPECT_EQ(cli->port, 4077);
  EXPECT_EQ(cli->model, "model-4bit");
  EXPECT_FALSE(cli->model_dir);
  EXPECT_EQ(cli->backend, BackendChoice::auto_);
  EXPECT_EQ(cli->temperature, 0.0f);
  EXPECT_EQ(cli->mode, ServeMode::live);
  EXPECT_FALSE(cli->transcription_delay_ms);
  EXPECT_FALSE(cli->tekken_path);
  EXPECT_FALSE(cli->api_key);
  EXPECT_FALSE(cli->json);
}

// The check is a plain function pointer, so a row's lambda cannot capture anything. Each one looks
// only at the members its row sets.
struct StartCase {
  std::vector<std::string> args;
  void (*check)(const Cli&);
};

// Rows sit on the edges of the ranges: ports 0 and 65535 pass here, while 65536 is a row in
// Refusals. Values that begin with a dash are written with an equals sign, as in
// --api-key=-dash-key, because a separate word with a dash can be taken for an option. An empty
// word is a real value: --api-key "" gives a present but empty key. The word burn selects the
// enumerator placeholder.
TEST(StartCli, AcceptedValues) {
  const std::vector<StartCase> cases = {
      {{"--port", "0"}, [](const Cli& c) { EXPECT_EQ(c.port, 0); }},
      {{"--port", "65535"}, [](const Cli& c) { EXPECT_EQ(c.port, 65535); }},
      {{"--port=4078"}, [](const Cli& c) { EXPECT_EQ(c.port, 4078); }},
      {{"--port", "+80"}, [](const Cli& c) { EXPECT_EQ(c.port, 80); }},
      {{"--mode", "batch"}, [](const Cli& c) { EXPECT_EQ(c.mode, ServeMode::batch); }},
      {{"--backend", "dedazu"}, [](const Cli& c) { EXPECT_EQ(c.backend, BackendChoice::dedazu); }},
      {{"--backend", "burn"}, [](const Cli& c) { EXPECT_EQ(c.backend, BackendChoice::placeholder); }},
      {{"--backend", "voxparly"}, [](const Cli& c) { EXPECT_EQ(c.backend, BackendChoice::voxparly); }},
      // The narrower delay set is checked by the backend, not the parser.
      {{"--transcription-delay-ms", "100"}, [](const Cli& c) { EXPECT_EQ(c.transcription_delay_ms, 100u); }},
      {{"--transcription-delay-ms", "4294967295"},
       [](const Cli& c) { EXPECT_EQ(c.transcription_delay_ms, 4294967295u); }},
      {{"--api-key", ""}, [](const Cli& c) { EXPECT_EQ(c.api_key, std::optional<std::string>("")); }},
      {{"--api-key=-dash-key"}, [](const Cli& c) { EXPECT_EQ(c.api_key, std::optional<std::string>("-dash-key")); }},
      {{"--host", ""}, [](const Cli& c) { EXPECT_EQ(c.host, ""); }},
      {{"--temperature", "0.7"}, [](const Cli& c) { EXPECT_FLOAT_EQ(c.temperature, 0.7f); }},
      {{"--temperature=-1.5e0"}, [](const Cli& c) { EXPECT_FLOAT_EQ(c.temperature, -1.5f); }},
      {{"--temperature", "inf"}, [](const Cli& c) { EXPECT_TRUE(std::isinf(c.temperature)); }},
      {{"--model-dir", "/m/x", "--tekken-path", "/m/t.json"},
       [](const Cli& c) {
         // Comparing the optional with a path covers presence and value at once, since an empty
         // optional equals no path.
         EXPECT_EQ(c.model_dir, std::filesystem::path("/m/x"));
         EXPECT_EQ(c.tekken_path, std::filesystem::path("/m/t.json"));
       }},
      {{"--json", "--model", "m"},
       [](const Cli& c) {
         EXPECT_TRUE(c.json);
         EXPECT_EQ(c.model, "m");
       }},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args{"parly-serve"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    const auto cli = serve::cli::parse_start_cli(args);
    // A failed row must end the test, because the check below dereferences the result. The
    // streamed message is evaluated only on failure, so error() is not read from a result that
    // holds a value. front() needs at least one word in each row.
    ASSERT_TRUE(cli.has_value()) << tc.args.front() << ": " << cli.error().err;
    tc.check(*cli);
  }
}

// An empty in_err would be found in any message, so each row needs a piece that tells its fault
// from the others.
struct RefusalCase {
  std::vector<std::string> args;
  std::string in_err;  // a piece of the message that names the fault
};

// Runs each row through the parser and demands the whole refusal contract: no record, status 2,
// nothing on standard output, the named fault and a usage line on standard error. The first word
// here is a full path while the usage must read "Usage: parly-serve", so a message that echoed the
// path would fail.
void expect_refusals(const std::vector<RefusalCase>& cases,
                     std::expected<bool, CliExit> (*parse)(const std::vector<std::string>&)) {
  for (const auto& tc : cases) {
    std::vector<std::string> args{"/usr/local/bin/parly-serve"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    const auto result = parse(args);
    std::string joined;
    for (const auto& a : tc.args) joined += a + " ";
    // Stops the helper before error() is read from an accepted line. ASSERT returns from this
    // function only, so the rows after an accepted one are not run.
    ASSERT_FALSE(result.has_value()) << "accepted: " << joined;
    EXPECT_EQ(result.error().status, 2) << joined;
    EXPECT_TRUE(result.error().out.empty()) << joined;
    EXPECT_NE(result.error().err.find(tc.in_err), std::string::npos) << joined << "\n" << result.error().err;
    EXPECT_NE(result.error().err.find("Usage: parly-serve"), std::string::npos) << joined;
  }
}

// The three parsers return different record types, but expect_refusals takes one function pointer
// type. Passing the parser as a template argument gives each one its own plain function with the
// common signature, which a capturing lambda could not offer. The record is dropped, as a refusal
// test needs only the CliExit.
template <auto Parse>
std::expected<bool, CliExit> as_bool(const std::vector<std::string>& args) {
  auto r = Parse(args);
  if (!r) return std::unexpected(std::move(r.error()));
  return true;
}

// 65536 and 4294967296 are each one past the largest accepted value, 65535 and 4294967295. The two
// forms of port -1 fail differently: as a separate word the row looks for the option's name, after
// an equals sign for the value '-1'. Choice words are case-sensitive, a trailing space spoils a
// number, and a flag such as --json takes no value. Subcommand words like start and model are
// plain unexpected arguments to this parser.
TEST(StartCli, Refusals) {
  expect_refusals(
      {
          {{"--port", "65536"}, "65536"},
          {{"--port", "-1"}, "--port <PORT>"},
          {{"--port=-1"}, "'-1'"},
          {{"--port", "abc"}, "'abc'"},
          {{"--port"}, "a value is required for '--port <PORT>'"},
          {{"--mode", "Live"}, "[possible values: live, batch]"},
          {{"--backend", "AUTO"}, "[possible values: auto, voxparly, dedazu, burn]"},
          {{"--transcription-delay-ms", "4294967296"}, "'4294967296'"},
          {{"--temperature", "warm"}, "'warm'"},
          {{"--temperature", "1.0 "}, "'1.0 '"},
          {{"--bogus"}, "unexpected argument '--bogus'"},
          {{"start"}, "unexpected argument 'start'"},
          {{"model", "list"}, "unexpected argument 'model'"},
          {{"Model"}, "unexpected argument 'Model'"},
          {{"--json=yes"}, "--json"},
          {{"--port", "1", "--port", "2"}, "cannot be used multiple times"},
          {{"-x"}, "unexpected argument '-x'"},
      },
      as_bool<serve::cli::parse_start_cli>);
}

// Asking for the version yields no Cli, so callers see the same error side as for a refusal and
// must tell them apart by status. The third row shows that a valid option ahead of -V does not
// hide it.
TEST(StartCli, VersionAndHelpAnswerOnStandardOutput) {
  for (const auto& words : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}, {"--json", "-V"}}) {
    std::vector<std::string> args{"parly-serve"};
    args.insert(args.end(), words.begin(), words.end());
    const auto r = serve::cli::parse_start_cli(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    // The whole output is compared, final newline included, so this literal has to change together
    // with the program's version.
    EXPECT_EQ(r.error().out, "parly-serve 0.1.85\n");
    EXPECT_TRUE(r.error().err.empty());
  }
  // A refusal met before the help request wins, as the words are read in order.
  const auto refused = serve::cli::parse_start_cli(argv_of({"--port", "x", "--help"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 2);
}

// Every text the help must carry, written out independently of the option tables.
struct HelpLine {
  // Spelled as the help prints it, value name included, because the search is for this exact text
  // followed by a space.
  std::string option;
  std::string text;
};

// Finds the first place where the option stands before a space, cuts out the rest of that line and
// looks for the text in it. A description therefore has to be on the same line as its option;
// wrapping the help at a fixed width would break these checks. Texts may be partial, as in "Force
// redownload".
void expect_help_lines(const std::string& help, const std::vector<HelpLine>& lines) {
  for (const auto& line : lines) {
    // The added space stops a short word from matching inside a longer one, as "set" would in
    // "setting".
    const auto pos = help.find(line.option + " ");
    ASSERT_NE(pos, std::string::npos) << line.option << "\n" << help;
    const auto eol = help.find('\n', pos);
    // If the row is the last one and has no newline, eol is npos; the count is then larger than
    // what remains, and substr takes everything to the end.
    const std::string row = help.substr(pos, eol - pos);
    EXPECT_NE(row.find(line.text), std::string::npos) << row;
  }
}

TEST(StartCli, HelpText) {
  const auto r = serve::cli::parse_start_cli(argv_of({"--help"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 0);
  EXPECT_TRUE(r.error().err.empty());
  const std::string& help = r.error().out;
  // Pins the top of the help down to its blank line. The usage shows the bare program name
  // although argv_of passes a path with directories.
  EXPECT_TRUE(help.starts_with("Local realtime ASR server for Parly\n\nUsage: parly-serve [OPTIONS]\n")) << help;
  expect_help_lines(
      help,
      {
          {"--host <HOST>", "Host interface to bind [default: 127.0.0.1]"},
          {"--port <PORT>", "TCP port to bind [default: 4077]"},
          {"--model <MODEL>", "Model id reported via /v1/models [default: model-4bit]"},
          {"--model-dir <MODEL_DIR>", "Optional local model directory (used to discover artifacts like tekken.json)"},
          {"--backend <BACKEND>", "Backend runtime [default: auto] [possible values: auto, voxparly, dedazu, burn]"},
          {"--temperature <TEMPERATURE>", "Voxtral/decoder temperature (recommendation: 0.0) [default: 0]"},
          {"--mode <MODE>", "Realtime transcription mode [default: live] [possible values: live, batch]"},
          {"--transcription-delay-ms <TRANSCRIPTION_DELAY_MS>",
           "Voxtral realtime transcription delay in ms. Valid values: multiples of 80 from 80..=1200, or 2400. If "
           "omitted, uses tekken audio setting when available, otherwise 480"},
          {"--tekken-path <TEKKEN_PATH>", "Optional path to tekken.json for tokenizer/prompt metadata"},
          {"--api-key <API_KEY>", "Optional static API key. If set, clients must send Authorization: Bearer <key>"},
          {"--json", "Emit machine-readable startup metadata and diagnostics where supported"},
          {"-h, --help", "Print help"},
          {"-V, --version", "Print version"},
      });
  // Options appear in declaration order.
  EXPECT_LT(help.find("--host"), help.find("--port"));
  // A missing option on the right would give npos, which is above every position, so the order
  // checks say nothing about presence. The rows checked above cover that.
  EXPECT_LT(help.find("--tekken-path"), help.find("--api-key"));
  EXPECT_LT(help.find("--api-key"), help.find("--json"));
  // -h is answered the same way.
  const auto short_help = serve::cli::parse_start_cli(argv_of({"-h"}));
  ASSERT_FALSE(short_help.has_value());
  // The full text is compared, so the short form may not print an abridged help.
  EXPECT_EQ(short_help.error().out, help);
}

// ---- model ----

TEST(ModelCli, AcceptedCommandLines) {
  using namespace serve::model_command;
  struct Case {
    std::vector<std::string> args;
    bool json;
    // Follows the order of the variant's alternatives: list 0, plan 1, ui-policy 2, download 3,
    // set 4, clear 5. Inserting or moving an alternative shifts these numbers, and the table must
    // follow.
    std::size_t index;  // the ModelCommand alternative
  };
  // The --json rows come in pairs, before and after the subcommand, and both must set the same
  // flag. It lives in the outer record next to the command, not in the chosen alternative.
  const std::vector<Case> cases = {
      {{"list"}, false, 0},
      {{"--json", "list"}, true, 0},
      {{"list", "--json"}, true, 0},
      {{"plan"}, false, 1},
      {{"--json", "plan"}, true, 1},
      {{"plan", "--json"}, true, 1},
      {{"ui-policy"}, false, 2},
      {{"download"}, false, 3},
      {{"download", "--4bit"}, false, 3},
      {{"set", "model-4bit"}, false, 4},
      {{"clear"}, false, 5},
      {{"clear", "--all"}, false, 5},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args{"parly-serve"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    const auto cli = serve::cli::parse_model_cli(args);
    ASSERT_TRUE(cli.has_value()) << tc.args.front() << ": " << cli.error().err;
    EXPECT_EQ(cli->json, tc.json) << tc.args.front();
    EXPECT_EQ(cli->command.index(), tc.index) << tc.args.front();
  }
}

// Each block parses one line and reads the members of the alternative it expects. std::get throws
// if the variant holds another one, so a wrong subcommand fails the test rather than giving stray
// values. The references point into cli, which is why each stays within its own block.
TEST(ModelCli, SubcommandMembers) {
  using namespace serve::model_command;
  {
    const auto cli = serve::cli::parse_model_cli(argv_of({"plan"}));
    ASSERT_TRUE(cli.has_value());
    const auto& plan = std::get<Plan>(cli->command);
    EXPECT_EQ(plan.setting, serve::ModelQualitySetting::auto_);
    EXPECT_FALSE(plan.recording);
  }
  {
    const auto cli = serve::cli::parse_model_cli(argv_of({"plan", "--setting", "enhanced", "--recording"}));
    ASSERT_TRUE(cli.has_value());
    const auto& plan = std::get<Plan>(cli->command);
    EXPECT_EQ(plan.setting, serve::ModelQualitySetting::enhanced);
    EXPECT_TRUE(plan.recording);
  }
  {
    const auto cli = serve::cli::parse_model_cli(argv_of({"download"}));
    ASSERT_TRUE(cli.has_value());
    const auto& d = std::get<Download>(cli->command);
    // Joined with "or", so a single flag that is on fails the line.
    EXPECT_FALSE(d.force || d.fp || d.four_bit || d.no_activate);
    // The mirror defaults named in the help are applied by the command, not the parser.
    EXPECT_FALSE(d.model || d.mirror_model_id || d.mirror_model_version);
  }
  {
    const auto cli =
        serve::cli::parse_model_cli(argv_of({"download", "--force", "--fp", "--model", "org/repo", "--mirror-model-id",
                                             "x", "--mirror-model-version", "v2", "--no-activate"}));
    ASSERT_TRUE(cli.has_value()) << cli.error().err;
    const auto& d = std::get<Download>(cli->command);
    // four_bit has to be off here: --fp and --4bit exclude each other, so no accepted line can
    // turn on every member.
    EXPECT_TRUE(d.force && d.fp && !d.four_bit && d.no_activate);
    EXPECT_EQ(d.model, std::optional<std::string>("org/repo"));
    EXPECT_EQ(d.mirror_model_id, std::optional<std::string>("x"));
    EXPECT_EQ(d.mirror_model_version, std::optional<std::string>("v2"));
  }
  {
    const auto cli = serve::cli::parse_model_cli(argv_of({"set", "my model"}));
    ASSERT_TRUE(cli.has_value());
    // The words are already split, so a name with a space arrives as one argument and must be kept
    // whole.
    EXPECT_EQ(std::get<Set>(cli->command).name, "my model");
  }
  {
    const auto cli = serve::cli::parse_model_cli(argv_of({"clear"}));
    ASSERT_TRUE(cli.has_value());
    EXPECT_FALSE(std::get<Clear>(cli->command).name);
    EXPECT_FALSE(std::get<Clear>(cli->command).all);
  }
  {
    // Both a name and --all pass the parser; the model command refuses the pair.
    const auto cli = serve::cli::parse_model_cli(argv_of({"clear", "a", "--all"}));
    ASSERT_TRUE(cli.has_value());
    EXPECT_EQ(std::get<Clear>(cli->command).name, std::optional<std::string>("a"));
    EXPECT_TRUE(std::get<Clear>(cli->command).all);
  }
}

// The --fp and --4bit conflict is listed in both orders, since it must not depend on which one is
// read first. --json alone is a valid option but still leaves the subcommand missing. The version
// options belong to the start command line only, and --all is known to clear but not to list.
TEST(ModelCli, Refusals) {
  expect_refusals(
      {
          {{"--json"}, "requires a subcommand"},
          {{"bogus"}, "unrecognized subcommand 'bogus'"},
          {{"List"}, "unrecognized subcommand 'List'"},
          {{"list", "extra"}, "unexpected argument 'extra'"},
          {{"plan", "--setting", "Enhanced"}, "[possible values: auto, balanced, enhanced]"},
          {{"plan", "--setting"}, "a value is required"},
          {{"download", "--fp", "--4bit"}, "cannot be used with"},
          {{"download", "--4bit", "--fp"}, "cannot be used with"},
          {{"set"}, "<NAME>"},
          {{"set", "a", "b"}, "unexpected argument 'b'"},
          {{"--version"}, "unexpected argument '--version'"},
          {{"-V"}, "unexpected argument '-V'"},
          {{"list", "--all"}, "unexpected argument '--all'"},
      },
      as_bool<serve::cli::parse_model_cli>);
}

// An empty line is treated unlike --json alone: the user gets the help text instead of a missing
// subcommand message. It still counts as a failure, so the text goes to err with status 2, whereas
// --help puts it in out with status 0.
TEST(ModelCli, NoArgumentsPrintHelpOnStandardErrorWithStatus2) {
  const auto r = serve::cli::parse_model_cli(argv_of({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 2);
  EXPECT_TRUE(r.error().out.empty());
  EXPECT_TRUE(r.error().err.starts_with("Manage parly-serve model cache\n")) << r.error().err;
}

TEST(ModelCli, HelpTexts) {
  const auto root = serve::cli::parse_model_cli(argv_of({"--help"}));
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().status, 0);
  const std::string& help = root.error().out;
  // Usage names the command as typed.
  EXPECT_TRUE(help.starts_with("Manage parly-serve model cache\n\nUsage: parly-serve model [OPTIONS] <COMMAND>\n"))
      << help;
  expect_help_lines(help,
                    {
                        {"list", "List cached models and active selection"},
                        {"plan", "Plan target, downloads, and activation from cached models and machine resources"},
                        {"download", "Download model artifacts into parly cache"},
                        {"set", "Set active cached model by name"},
                        {"clear", "Delete cached model(s)"},
                        {"--json", "Emit machine-readable JSON output"},
                    });
  // The newline and two spaces tie the match to the start of a row in the command list. Only the
  // presence of ui-policy is checked, not its description.
  EXPECT_NE(help.find("\n  ui-policy "), std::string::npos);
  // Agrees with the refusals above: this command line does not accept --version, so its help must
  // not offer it.
  EXPECT_EQ(help.find("--version"), std::string::npos);

  // usage is given without its line end, which the loop adds; lines may name just some of the rows
  // of that help.
  struct SubHelp {
    std::vector<std::string> args;
    std::string usage;
    std::vector<HelpLine> lines;
  };
  // The rows reach help by three routes: --help after the subcommand, -h, and the help subcommand
  // with a name behind it. The two download rows expect the same usage line. Brackets carry
  // meaning: set shows <NAME> because it refuses to run without one, clear shows [NAME] because
  // the name may be left out.
  const std::vector<SubHelp> subs = {
      {{"download", "--help"},
       "Usage: parly-serve model download [OPTIONS]",
       {{"--force", "Force redownload even if cache exists"},
        {"--fp", "Download full precision variant (default is 4-bit)"},
        {"--4bit", "Download 4-bit variant (explicit; same as default behavior)"},
        {"--model <MODEL>", "Custom HuggingFace model repo ID. For development only"},
        {"--mirror-model-id <MIRROR_MODEL_ID>",
         "Parly mirror model id. Defaults to model-4bit when no HuggingFace option is used"},
        {"--mirror-model-version <MIRROR_MODEL_VERSION>",
         "Parly mirror model version. Defaults to v1 when no HuggingFace option is used"},
        {"--no-activate", "Download and verify without changing the active cached model"},
        {"--json", "Emit machine-readable JSON output"}}},
      {{"help", "download"}, "Usage: parly-serve model download [OPTIONS]", {{"--force", "Force redownload"}}},
      {{"plan", "-h"},
       "Usage: parly-serve model plan [OPTIONS]",
       {{"--setting <SETTING>",
         "Desired model quality setting [default: auto] [possible values: auto, balanced, enhanced]"},
        {"--recording", "Treat recording as active, blocking activation in the plan"}}},
      {{"set", "--help"},
       "Usage: parly-serve model set [OPTIONS] <NAME>",
       {{"<NAME>", "Model directory name under ~/.cache/parly/models"}}},
      {{"clear", "--help"},
       "Usage: parly-serve model clear [OPTIONS] [NAME]",
       {{"[NAME]", "Model directory name under ~/.cache/parly/models"}, {"--all", "Delete all cached models"}}},
  };
  for (const auto& sub : subs) {
    std::vector<std::string> args{"parly-serve"};
    args.insert(args.end(), sub.args.begin(), sub.args.end());
    const auto r = serve::cli::parse_model_cli(args);
    ASSERT_FALSE(r.has_value()) << sub.args.front();
    EXPECT_EQ(r.error().status, 0);
    // The added newline makes the usage end there, so an extra argument printed behind it would
    // fail.
    EXPECT_NE(r.error().out.find(sub.usage + "\n"), std::string::npos) << r.error().out;
    // A row missing from one help ends only the helper call; the loop goes on to the next
    // subcommand.
    expect_help_lines(r.error().out, sub.lines);
  }
}

// ---- calibrate-live ----

TEST(CalibrateLiveCli, DefaultsAndValues) {
  // An empty line is valid here, unlike for the model command line, and gives a full record of
  // defaults.
  const auto none = serve::cli::parse_calibrate_live_cli(argv_of({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->json || none->mock);
  EXPECT_EQ(none->model, "model-4bit");
  EXPECT_EQ(none->backend, BackendChoice::auto_);
  EXPECT_EQ(none->temperature, 0.0f);
  // The limits and redact_text stay empty when omitted; the parser fills in no number for them.
  EXPECT_FALSE(none->fixture || none->fast_live_rtf || none->steady_live_rtf || none->stable_live_rtf ||
               none->safe_live_rtf || none->max_duration_ms || none->redact_text || none->model_dir ||
               none->transcription_delay_ms || none->tekken_path);

  // Gives every option at once with values that differ from the defaults. The four RTF values are
  // all different, so two options stored in each other's member would show up.
  const auto all = serve::cli::parse_calibrate_live_cli(argv_of({"--json",
                                                                 "--fixture",
                                                                 "f.wav",
                                                                 "--mock",
                                                                 "--fast-live-rtf",
                                                                 "0.1",
                                                                 "--steady-live-rtf",
                                                                 "0.2",
                                                                 "--stable-live-rtf",
                                                                 "0.3",
                                                                 "--safe-live-rtf",
                                                                 "0.4",
                                                                 "--max-duration-ms",
                                                                 "120000",
                                                                 "--redact-text",
                                                                 "false",
                                                                 "--model",
                                                                 "m",
                                                                 "--model-dir",
                                                                 "/d",
                                                                 "--backend",
                                                                 "burn",
                                                                 "--temperature",
                                                                 "0.5",
                                                                 "--transcription-delay-ms",
                                                                 "480",
                                                                 "--tekken-path",
                                                                 "/t"}));
  ASSERT_TRUE(all.has_value()) << all.error().err;
  EXPECT_TRUE(all->json && all->mock);
  EXPECT_EQ(all->fixture, std::filesystem::path("f.wav"));
  // Compared exactly with a double literal, so the parsed number has to be kept in double
  // precision; 0.1 held as a float would not be equal.
  EXPECT_EQ(all->fast_live_rtf, 0.1);
  EXPECT_EQ(all->steady_live_rtf, 0.2);
  EXPECT_EQ(all->stable_live_rtf, 0.3);
  EXPECT_EQ(all->safe_live_rtf, 0.4);
  EXPECT_EQ(all->max_duration_ms, 120000u);
  // An explicit false must differ from an omitted option. A bare truth test on the optional would
  // report only that a value is present, so the comparison is made with an optional that holds
  // false.
  EXPECT_EQ(all->redact_text, std::optional<bool>(false));
  EXPECT_EQ(all->model, "m");
  EXPECT_EQ(all->model_dir, std::filesystem::path("/d"));
  EXPECT_EQ(all->backend, BackendChoice::placeholder);
  EXPECT_FLOAT_EQ(all->temperature, 0.5f);
  EXPECT_EQ(all->transcription_delay_ms, 480u);
  EXPECT_EQ(all->tekken_path, std::filesystem::path("/t"));

  // Out-of-limit values pass the parser; the calibration options refuse them later.
  const auto loose = serve::cli::parse_calibrate_live_cli(
      argv_of({"--max-duration-ms", "500", "--fast-live-rtf", "0.5", "--steady-live-rtf", "0.2"}));
  ASSERT_TRUE(loose.has_value());
  // The value is kept as typed, not raised to a limit, so the later step sees what the user asked
  // for.
  EXPECT_EQ(loose->max_duration_ms, 500u);
}

// Options for serving, such as --host, --port, --mode and --api-key, belong to the start command
// line and are unknown here. 18446744073709551616 is 2 to the power 64, one more than an unsigned
// 64-bit number can hold. --redact-text always needs a value, in lower case, unlike the flags
// --json and --mock.
TEST(CalibrateLiveCli, Refusals) {
  expect_refusals(
      {
          {{"--redact-text"}, "a value is required for '--redact-text <REDACT_TEXT>'"},
          {{"--redact-text", "False"}, "[possible values: true, false]"},
          {{"--host", "127.0.0.1"}, "unexpected argument '--host'"},
          {{"--port", "1"}, "unexpected argument '--port'"},
          {{"--mode", "live"}, "unexpected argument '--mode'"},
          {{"--api-key", "k"}, "unexpected argument '--api-key'"},
          {{"--max-duration-ms", "18446744073709551616"}, "'18446744073709551616'"},
          {{"--max-duration-ms", "1.5"}, "'1.5'"},
          {{"--fast-live-rtf", "fast"}, "'fast'"},
          {{"--backend", "Burn"}, "[possible values: auto, voxparly, dedazu, burn]"},
          {{"--version"}, "unexpected argument '--version'"},
          {{"extra"}, "unexpected argument 'extra'"},
      },
      as_bool<serve::cli::parse_calibrate_live_cli>);
}

TEST(CalibrateLiveCli, HelpText) {
  const auto r = serve::cli::parse_calibrate_live_cli(argv_of({"--help"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 0);
  const std::string& help = r.error().out;
  // The usage line carries no subcommand name, whereas the model help prints "parly-serve model".
  EXPECT_TRUE(help.starts_with("Calibrate live realtime cadence\n\nUsage: parly-serve [OPTIONS]\n")) << help;
  // Several texts are just the part that matters, for example the backend row stops before its
  // list of possible values. The limits and --redact-text are expected without a default, in line
  // with their members staying empty when omitted.
  expect_help_lines(
      help, {
                {"--json", "Emit machine-readable JSON output"},
                {"--fixture <FIXTURE>", "Optional bundled or development calibration fixture WAV"},
                {"--mock", "Use deterministic in-process mock measurements instead of loading a model"},
                {"--fast-live-rtf <FAST_LIVE_RTF>", "Fast live RTF target for calibration"},
                {"--steady-live-rtf <STEADY_LIVE_RTF>", "Steady live RTF budget for calibration"},
                {"--stable-live-rtf <STABLE_LIVE_RTF>", "Stable live RTF budget for calibration"},
                {"--safe-live-rtf <SAFE_LIVE_RTF>", "Safe live RTF budget for calibration"},
                {"--max-duration-ms <MAX_DURATION_MS>", "Wall-clock calibration cap in milliseconds"},
                {"--redact-text <REDACT_TEXT>", "Keep calibration output text-redacted [possible values: true, false]"},
                {"--model <MODEL>", "Model id reported in calibration output [default: model-4bit]"},
                {"--model-dir <MODEL_DIR>", "Optional local model directory"},
                {"--backend <BACKEND>", "Backend runtime [default: auto]"},
                {"--temperature <TEMPERATURE>", "Voxtral/decoder temperature [default: 0]"},
                {"--transcription-delay-ms <TRANSCRIPTION_DELAY_MS>", "Voxtral realtime transcription delay in ms"},
                {"--tekken-path <TEKKEN_PATH>", "Optional path to tekken.json for tokenizer/prompt metadata"},
            });
  // The version option is refused by this parser, so it must not appear in the help either.
  EXPECT_EQ(help.find("--version"), std::string::npos);
}

}  // namespace
