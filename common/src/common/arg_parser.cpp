// Table-driven command-line parsing: options are long ("--name value" or "--name=value") with an
// optional one-letter form ("-o value", "-ovalue", "-o=value"), flags take no value, -h/--help and
// (when the tree has a version) -V/--version answer at once, subcommands nest with a `help`
// subcommand of their own, and every refusal is an error line, the usage line and a hint, with
// status 2.
#include "common/arg_parser.h"

#include <algorithm>
#include <fmt/format.h>

namespace parly::common::cli {
namespace {

// Shown for the help row that help_page adds itself, since take_positional handles the word
// without a table entry.
constexpr std::string_view kHelpSubAbout = "Print this message or the help of the given subcommand(s)";

using Chain = std::vector<const CommandSpec*>;  // root first, the command itself last

// Takes the last path component: "/usr/bin/prog" and "/usr/bin/prog/" both give "prog". A lone "/"
// stays as it is, and an absent or empty first argument gives the fallback.
std::string bin_name_of(std::span<const std::string> args, std::string_view fallback) {
  if (args.empty() || args[0].empty()) return std::string(fallback);
  std::string_view path = args[0];
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos && slash + 1 < path.size()) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string option_display(const OptionSpec& opt) {
  std::string out = "--" + std::string(opt.name);
  if (!opt.value_name.empty()) out += fmt::format(" <{}>", opt.value_name);
  return out;
}

// A positional that some option can replace is displayed as optional, in square brackets; finish()
// still demands it when that option was not given.
bool effectively_required(const PositionalSpec& pos) {
  return pos.required && pos.required_unless.empty();
}

std::string positional_display(const PositionalSpec& pos) {
  std::string out =
      effectively_required(pos) ? fmt::format("<{}>", pos.value_name) : fmt::format("[{}]", pos.value_name);
  if (pos.trailing) out += "...";
  return out;
}

std::string joined(std::span<const std::string_view> values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// Options visible in the chain's last command: its own, plus the global ones of every command above.
std::vector<const OptionSpec*> visible_options(const Chain& chain) {
  // The command's own options come first, then those of the nearest parent, then further up.
  // find_option and find_short return the first match, so an inner option hides an outer global
  // one of the same name. The pointers refer into the caller's tables, which must outlive them.
  std::vector<const OptionSpec*> out;
  for (const auto& opt : chain.back()->options) out.push_back(&opt);
  // The chain holds at least the root, so size() - 1 does not wrap. With three commands, k takes
  // the values 1 and 0, which skips the last command already handled above.
  for (std::size_t k = chain.size() - 1; k-- > 0;) {
    for (const auto& opt : chain[k]->options) {
      if (opt.global) out.push_back(&opt);
    }
  }
  return out;
}

std::string command_words(const Chain& chain, std::string_view bin) {
  std::string out(bin);
  for (std::size_t k = 1; k < chain.size(); ++k) out += fmt::format(" {}", chain[k]->name);
  return out;
}

std::string usage_line(const Chain& chain, std::string_view bin) {
  const CommandSpec& cmd = *chain.back();
  std::string out = fmt::format("Usage: {} [OPTIONS]", command_words(chain, bin));
  for (const auto& pos : cmd.positionals) out += fmt::format(" {}", positional_display(pos));
  if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

void append_table(std::string& out, std::string_view title,
                  const std::vector<std::pair<std::string, std::string>>& rows) {
  // Without rows the title is left out too, so help_page can pass every table without checking it.
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    if (!right.empty()) {
      // Pads to the widest left cell plus two blanks. With "help" and "status" the width is 6, so
      // "help" gets 6 - 4 + 2 = 4 blanks and "status" gets 2. Widths are counted in bytes.
      line.append(width - left.size() + 2, ' ');
      line += right;
    }
    out += line + "\n";
  }
}

std::string help_page(const Chain& chain, std::string_view bin) {
  const CommandSpec& cmd = *chain.back();
  std::string out;
  if (!cmd.about.empty()) out += std::string(cmd.about) + "\n\n";
  out += usage_line(chain, bin) + "\n";

  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto& sub : cmd.subcommands) {
    if (!sub.hidden) commands.emplace_back(sub.name, sub.about);
  }
  // Tests the table rather than the collected rows, so the help row appears even when every
  // subcommand is hidden.
  if (!cmd.subcommands.empty()) commands.emplace_back("help", kHelpSubAbout);
  append_table(out, "Commands", commands);

  std::vector<std::pair<std::string, std::string>> arguments;
  for (const auto& pos : cmd.positionals) arguments.emplace_back(positional_display(pos), pos.help);
  append_table(out, "Arguments", arguments);

  std::vector<std::pair<std::string, std::string>> options;
  for (const OptionSpec* opt : visible_options(chain)) {
    std::string text(opt->help);
    if (!opt->default_text.empty()) text += fmt::format(" [default: {}]", opt->default_text);
    if (!opt->possible_values.empty()) text += fmt::format(" [possible values: {}]", joined(opt->possible_values));
    if (!opt->alias.empty()) text += fmt::format(" [aliases: --{}]", opt->alias);
    // Four blanks are as wide as "-o, ", which keeps the long names in one column.
    const std::string lead = opt->short_name != 0 ? fmt::format("-{}, ", opt->short_name) : "    ";
    options.emplace_back(lead + option_display(*opt), text);
  }
  if (cmd.help_flag) options.emplace_back("-h, --help", "Print help");
  if (!cmd.version.empty()) options.emplace_back("-V, --version", "Print version");
  append_table(out, "Options", options);
  if (!cmd.after_help.empty()) out += "\n" + std::string(cmd.after_help) + "\n";
  return out;
}

const CommandSpec* find_sub(const CommandSpec& cmd, std::string_view word) {
  for (const auto& sub : cmd.subcommands) {
    if (sub.name == word) return &sub;
  }
  return nullptr;
}

// Walks the arguments once, from left to right. chain_ grows with each subcommand word, and
// current() decides how the next word is read; the options and positionals found go into parsed_,
// with their places in seen_ and positional_at_ for the checks in finish(). The take_ methods that
// can fail return a CliExit to stop with, or nothing to go on. One object serves one run, because
// finish() moves the result out.
class Parser {
 public:
  Parser(const CommandSpec& root, std::span<const std::string> args)
      : args_(args), bin_(bin_name_of(args, root.name)), chain_{&root} {}

  // The index i goes by reference to the methods that may consume more than one word, such as an
  // option with a separate value, and the loop then continues after the last word they used. The
  // checks that need the whole command line wait for finish().
  std::expected<ParsedArgs, CliExit> run() {
    if (args_.size() <= 1 && chain_.front()->help_when_empty) {
      return std::unexpected(CliExit{2, "", help_page(chain_, bin_)});
    }
    bool only_positionals = false;
    for (std::size_t i = 1; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      // Must come before the "--" and option tests: once a trailing positional has its first
      // value, later words such as "--" or "-h" belong to it too.
      if (trailing_started()) {
        take_value_positional(arg, i);
        continue;
      }
      if (!only_positionals && arg == "--") {
        // The marker itself is dropped, and it stays in force for the rest of the line. Words
        // after it can still name a subcommand, because take_positional looks them up as before.
        only_positionals = true;
        continue;
      }
      // A lone "-" has size 1 and so counts as a positional.
      const bool looks_like_option = !only_positionals && arg.size() > 1 && arg.starts_with("-");
      // When the trailing positional is next, a hyphen word that is no known option becomes its
      // first value, while a known one is still read as an option. Elsewhere an unknown hyphen
      // word goes on to be refused.
      if (looks_like_option && !(trailing_next() && !known_option(arg))) {
        if (auto stop = arg.starts_with("--") ? take_long(arg, i) : take_short(arg, i)) {
          return std::unexpected(std::move(*stop));
        }
        continue;
      }
      if (auto stop = take_positional(arg, i)) return std::unexpected(std::move(*stop));
      // A help subcommand that succeeds leaves its page in finished_ and returns nothing, so it
      // has to be picked up here before the loop goes on.
      if (finished_) return std::unexpected(std::move(*finished_));
    }
    return finish();
  }

 private:
  const CommandSpec& current() const { return *chain_.back(); }

  CliExit help(const Chain& chain) const { return CliExit{0, help_page(chain, bin_), ""}; }

  // Prints the root's name and version, also when the word follows a subcommand.
  CliExit version() const {
    return CliExit{0, fmt::format("{} {}\n", chain_.front()->name, chain_.front()->version), ""};
  }

  CliExit refuse(const std::string& message) const {
    return CliExit{
        2, "",
        fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(chain_, bin_))};
  }

  const OptionSpec* find_option(std::string_view name) const {
    for (const OptionSpec* opt : visible_options(chain_)) {
      if (opt->name == name || (!opt->alias.empty() && opt->alias == name)) return opt;
    }
    return nullptr;
  }

  const OptionSpec* find_short(char letter) const {
    for (const OptionSpec* opt : visible_options(chain_)) {
      if (opt->short_name != 0 && opt->short_name == letter) return opt;
    }
    return nullptr;
  }

  // Whether the word would be read as one of the command's options (or its help or version).
  bool known_option(std::string_view arg) const {
    if (arg.starts_with("--")) {
      std::string_view body = arg.substr(2);
      // Without an "=" find gives npos and substr keeps the whole body; "--name=value" is cut to
      // "name".
      body = body.substr(0, body.find('='));
      if (current().help_flag && body == "help") return true;
      if (!current().version.empty() && body == "version") return true;
      return find_option(body) != nullptr;
    }
    if (current().help_flag && arg == "-h") return true;
    if (!current().version.empty() && arg == "-V") return true;
    // Looks at the letter alone, so "-ovalue" is known when "-o" is.
    return arg.size() > 1 && find_short(arg[1]) != nullptr;
  }

  // The number of values taken so far is the index of the next one. Past the end of the table the
  // last entry serves again if it is trailing; otherwise there is no room left. A command with
  // subcommands takes no positionals, even if its table lists some.
  const PositionalSpec* next_positional() const {
    const auto& specs = current().positionals;
    if (!current().subcommands.empty() || specs.empty()) return nullptr;
    if (parsed_.positionals.size() < specs.size()) return &specs[parsed_.positionals.size()];
    return specs.back().trailing ? &specs.back() : nullptr;
  }

  bool trailing_next() const {
    const PositionalSpec* next = next_positional();
    return next != nullptr && next->trailing;
  }

  // True from the first trailing value on. With the table "host, command..." one value is not
  // enough, so options may still follow the host; with two values everything else belongs to the
  // command.
  bool trailing_started() const {
    const auto& specs = current().positionals;
    return current().subcommands.empty() && !specs.empty() && specs.back().trailing &&
           parsed_.positionals.size() >= specs.size();
  }

  void take_value_positional(const std::string& arg, std::size_t i) {
    parsed_.positionals.push_back(arg);
    positional_at_.push_back(i);
  }

  // Records and stores one option, with the value either attached to the word or taken from the
  // next one. Since the key is the long name, the alias and the short form count as the same
  // option.
  std::optional<CliExit> take_value(const OptionSpec& opt, std::optional<std::string> inline_value, std::size_t& i) {
    const std::string name(opt.name);
    // A global option may be given again at another command level (the last one wins); twice at one
    // level is refused.
    const auto level = seen_level_.find(name);
    // The depth is the chain's length: a global option given before and after a subcommand word
    // has levels 1 and 2 and is accepted, and the later value overwrites the first. The chain does
    // not shrink, so comparing with the last level is enough.
    if (level != seen_level_.end() && (!opt.global || level->second == chain_.size())) {
      return refuse(fmt::format("the argument '{}' cannot be used multiple times", option_display(opt)));
    }
    // Stored before i moves on to a separate value, so refuse_pair compares the places of the
    // options themselves.
    seen_[name] = i;
    seen_level_[name] = chain_.size();
    if (opt.value_name.empty()) {
      if (inline_value) {
        return refuse(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *inline_value,
                                  option_display(opt)));
      }
      parsed_.flags.insert(name);
      return std::nullopt;
    }
    std::string value;
    // An attached value is taken as it is, so "--name=-5" works and "--name=" gives the empty
    // text. A separate word longer than one character that starts with "-" is not taken as a
    // value: "--name -5" is refused, while "--name -" is accepted.
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args_.size() && !(args_[i + 1].size() > 1 && args_[i + 1].starts_with("-"))) {
      value = args_[++i];
    } else {
      return refuse(fmt::format("a value is required for '{}' but none was supplied", option_display(opt)));
    }
    if (!opt.possible_values.empty()) {
      const bool known = std::ranges::find(opt.possible_values, value) != opt.possible_values.end();
      if (!known) {
        return refuse(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value, option_display(opt),
                                  joined(opt.possible_values)));
      }
    }
    if (opt.check != nullptr) {
      // The check returns a reason on failure, so a filled optional means refusal here.
      if (auto reason = opt.check(value)) {
        return refuse(fmt::format("invalid value '{}' for '{}': {}", value, option_display(opt), *reason));
      }
    }
    parsed_.values[name] = std::move(value);
    return std::nullopt;
  }

  std::optional<CliExit> take_long(const std::string& arg, std::size_t& i) {
    std::string_view body = std::string_view(arg).substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first "=", so "--name=a=b" gives the value "a=b". An absent value and an empty
    // one stay distinct: only the absent one lets take_value look at the next word.
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    // Built-in words win over a table option of the same name. With a value attached, as in
    // "--help=x", the word is looked up like any other option.
    if (body == "help" && !inline_value && current().help_flag) return help(chain_);
    if (body == "version" && !inline_value && !current().version.empty()) return version();
    const OptionSpec* opt = find_option(body);
    if (opt == nullptr) return refuse(fmt::format("unexpected argument '--{}' found", body));
    return take_value(*opt, std::move(inline_value), i);
  }

  std::optional<CliExit> take_short(const std::string& arg, std::size_t& i) {
    if (arg == "-h" && current().help_flag) return help(chain_);
    if (arg == "-V" && !current().version.empty()) return version();
    const OptionSpec* opt = find_short(arg[1]);
    // A flag must stand alone, so "-ab" is refused when "-a" is a flag; short flags cannot be
    // bundled. The caller guarantees at least two characters, which makes arg[1] valid.
    if (opt == nullptr || (opt->value_name.empty() && arg.size() > 2)) {
      return refuse(fmt::format("unexpected argument '{}' found", arg));
    }
    std::optional<std::string> inline_value;
    // For "-ovalue" the value starts at index 2, for "-o=value" at index 3. "-o=" gives an empty
    // value rather than taking the next word.
    if (arg.size() > 2) inline_value = arg.substr(arg[2] == '=' ? 3 : 2);
    return take_value(*opt, std::move(inline_value), i);
  }

  // "help [SUBCOMMAND]...": the help page of the command those words reach from here.
  std::optional<CliExit> take_help_subcommand(std::size_t& i) {
    // Works on a copy, so a refusal still shows the usage line of the command where "help" was
    // written. "prog help remote add" leads to the page of "prog remote add", and "help" without
    // further words to that of the current command.
    Chain target = chain_;
    for (++i; i < args_.size(); ++i) {
      const std::string& word = args_[i];
      const CommandSpec& at = *target.back();
      if (at.subcommands.empty()) return refuse(fmt::format("unexpected argument '{}' found", word));
      const CommandSpec* sub = find_sub(at, word);
      if (sub == nullptr) {
        if (i + 1 < args_.size()) return refuse(fmt::format("unexpected argument '{}' found", args_[i + 1]));
        return refuse(fmt::format("unrecognized subcommand '{}'", word));
      }
      target.push_back(sub);
    }
    finished_ = help(target);
    return std::nullopt;
  }

  std::optional<CliExit> take_positional(const std::string& arg, std::size_t& i) {
    if (!current().subcommands.empty()) {
      // Tested before the table, so "help" is reserved in every command that has subcommands.
      if (arg == "help") return take_help_subcommand(i);
      if (const CommandSpec* sub = find_sub(current(), arg)) {
        // From here on current() is the subcommand: its own options and the global ones above it
        // apply to the words that follow.
        chain_.push_back(sub);
        parsed_.command_path.push_back(arg);
        if (parsed_.subcommand.empty()) parsed_.subcommand = arg;
        return std::nullopt;
      }
      return refuse(fmt::format("unrecognized subcommand '{}'", arg));
    }
    if (next_positional() != nullptr) {
      take_value_positional(arg, i);
      return std::nullopt;
    }
    return refuse(fmt::format("unexpected argument '{}' found", arg));
  }

  // Two arguments that may not be given together, named in the order the user wrote them.
  CliExit refuse_pair(std::string first, std::size_t first_at, std::string second, std::size_t second_at) const {
    // Afterwards first is the argument with the lower index, whichever table entry declared the
    // conflict. For "--a --b" the message says that '--b' cannot be used with '--a'.
    if (second_at < first_at) std::swap(first, second);
    return refuse(fmt::format("the argument '{}' cannot be used with '{}'", second, first));
  }

  // Runs once all words are read, because a later option can lift a requirement or cause a
  // conflict. The first failing check gives the answer: missing subcommand, then missing
  // positionals, then conflicts.
  std::expected<ParsedArgs, CliExit> finish() {
    const CommandSpec& cmd = current();
    if (cmd.subcommand_required && !cmd.subcommands.empty()) {
      if (cmd.help_when_no_subcommand) return std::unexpected(CliExit{2, "", help_page(chain_, bin_)});
      std::string names;
      for (const auto& sub : cmd.subcommands) {
        if (sub.hidden) continue;
        names += names.empty() ? "" : ", ";
        names += sub.name;
      }
      names += ", help";
      return std::unexpected(
          refuse(fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                             command_words(chain_, bin_), names)));
    }
    std::string missing;
    // Positionals fill in table order, so the missing ones start at the number of values given.
    // All of them are gathered into one refusal.
    for (std::size_t k = parsed_.positionals.size(); k < cmd.positionals.size(); ++k) {
      const PositionalSpec& pos = cmd.positionals[k];
      if (!pos.required) continue;
      if (!pos.required_unless.empty() && seen_.contains(pos.required_unless)) continue;
      missing += fmt::format("\n  <{}>", pos.value_name);
    }
    if (!missing.empty()) {
      return std::unexpected(refuse("the following required arguments were not provided:" + missing));
    }
    for (const OptionSpec* opt : visible_options(chain_)) {
      if (opt->conflicts_with.empty() || !seen_.contains(opt->name)) continue;
      // The lookup also accepts an alias in conflicts_with; other->name then gives the long name
      // under which seen_ is keyed.
      const OptionSpec* other = find_option(opt->conflicts_with);
      if (other != nullptr && seen_.contains(other->name)) {
        return std::unexpected(refuse_pair(option_display(*opt), seen_.at(std::string(opt->name)),
                                           option_display(*other), seen_.at(std::string(other->name))));
      }
    }
    // Bounded by both lists, since values may be fewer than the table's entries or, with a
    // trailing one, more. For a trailing positional k is the place of its first value.
    for (std::size_t k = 0; k < cmd.positionals.size() && k < parsed_.positionals.size(); ++k) {
      const PositionalSpec& pos = cmd.positionals[k];
      if (pos.conflicts_with.empty()) continue;
      const OptionSpec* other = find_option(pos.conflicts_with);
      if (other != nullptr && seen_.contains(other->name)) {
        return std::unexpected(refuse_pair(positional_display(pos), positional_at_[k], option_display(*other),
                                           seen_.at(std::string(other->name))));
      }
    }
    // A member is not moved implicitly on return, so without std::move the result would be copied.
    return std::move(parsed_);
  }

  // Refers to the caller's strings, which must stay alive during the run.
  std::span<const std::string> args_;
  std::string bin_;
  Chain chain_;
  ParsedArgs parsed_;
  std::map<std::string, std::size_t, std::less<>> seen_;        // option name -> where it was given
  std::map<std::string, std::size_t, std::less<>> seen_level_;  // option name -> command depth it was given at
  // Argument index of each value, in step with parsed_.positionals; take_value_positional appends
  // to both.
  std::vector<std::size_t> positional_at_;
  std::optional<CliExit> finished_;
};

}  // namespace

// Gives nothing for a flag, which is kept in flags, and for an option left out: default_text is
// merely printed in the help, so the caller applies the default.
std::optional<std::string> ParsedArgs::value(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ParsedArgs::positional(std::size_t index) const {
  if (index >= positionals.size()) return std::nullopt;
  return positionals[index];
}

std::expected<ParsedArgs, CliExit> parse_args(const CommandSpec& root, std::span<const std::string> args) {
  return Parser(root, args).run();
}

// Stops at the first unknown word and shows the page of the deepest command reached, without an
// error. The program name is used as given, with no path removed.
std::string render_help(const CommandSpec& root, std::string_view bin_name, std::span<const std::string_view> path) {
  Chain chain{&root};
  for (const auto& word : path) {
    const CommandSpec* sub = find_sub(*chain.back(), word);
    if (sub == nullptr) break;
    chain.push_back(sub);
  }
  return help_page(chain, bin_name);
}

}  // namespace parly::common::cli
