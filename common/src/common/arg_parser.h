// A small command-line parser driven by tables of options, positionals and subcommands. The
// programs' command trees are data; this file turns an argument list into the values those tables
// name, or into the answer the parser gives by itself (help, version, refusal).
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parly::common::cli {

// The parser's own answer: status 0 for help and version, 2 for a refused command line, with the
// text destined for standard output and standard error.
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Checks one option value; returns the reason it is refused, or nothing when it converts.
using ValueCheck = std::optional<std::string> (*)(std::string_view value);

struct OptionSpec {
  std::string_view name = {};        // long name without the leading "--"
  std::string_view value_name = {};  // empty for a flag, which takes no value
  std::string_view help = {};
  std::string_view default_text = {};                      // shown as "[default: ...]"; empty: none
  std::span<const std::string_view> possible_values = {};  // non-empty: the value must be one of them
  ValueCheck check = nullptr;
  std::string_view conflicts_with = {};  // another option's long name, or empty
  bool global = false;                   // also accepted (and shown) in every subcommand below
  char short_name = 0;                   // a one-letter form ("-o"), 0 for none
  std::string_view alias = {};           // a second long name, shown as "[aliases: --x]"
};

struct PositionalSpec {
  std::string_view value_name = {};
  std::string_view help = {};
  bool required = false;
  std::string_view required_unless = {};  // an option's long name: when it is given, not required
  std::string_view conflicts_with = {};   // an option's long name that may not be given with this
  // Any number of values, hyphens included; from the first value on, every further argument is one
  // of its values, whatever it looks like. Only the last positional can be trailing.
  bool trailing = false;
};

struct CommandSpec {
  std::string_view name = {};  // program name for the root, the subcommand word otherwise
  std::string_view about = {};
  std::string_view after_help = {};  // a closing paragraph of the help page; empty: none
  std::string_view version = {};     // empty: no -V/--version
  std::span<const OptionSpec> options = {};
  std::span<const PositionalSpec> positionals = {};
  std::span<const CommandSpec> subcommands = {};
  bool subcommand_required = false;
  bool help_when_empty = false;          // no arguments at all: help on standard error, status 2
  bool help_when_no_subcommand = false;  // required subcommand missing: its help on standard error, 2
  bool hidden = false;                   // accepted, but left out of the help and the lists
  bool help_flag = true;                 // false: -h and --help are ordinary arguments here
};

struct ParsedArgs {
  std::string subcommand;                 // first subcommand word, empty when none was given
  std::vector<std::string> command_path;  // every subcommand word, outermost first
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;
  std::vector<std::string> positionals;  // of the innermost command

  bool flag(std::string_view name) const { return flags.contains(name); }
  std::optional<std::string> value(std::string_view name) const;
  std::optional<std::string> positional(std::size_t index) const;
};

// Parses `args` (program path first) against `root`. The program path's last component names the
// program in usage lines.
std::expected<ParsedArgs, CliExit> parse_args(const CommandSpec& root, std::span<const std::string> args);

// Help page of `root`, or of the subcommand reached by the words of `path`, as printed for --help.
std::string render_help(const CommandSpec& root, std::string_view bin_name,
                        std::span<const std::string_view> path = {});

}  // namespace parly::common::cli
