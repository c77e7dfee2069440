// Table-driven command-line parsing: options are long only ("--name value" or "--name=value"),
// flags take no value, -h/--help and (when the tree has a version) -V/--version answer at once,
// and every refusal is an error line, the usage line and a hint, with status 2.
#include "serve/arg_parser.h"

#include <algorithm>
#include <fmt/format.h>

namespace serve::cli {
namespace {

// Turns an argument list into either a ParsedArgs or a CliExit holding a status and the text to
// show. Parser walks the arguments from left to right, so the first that asks for help or breaks a
// rule decides the outcome, while checks that need the whole line wait for finish(). current_
// starts at the root and moves to a subcommand once its name is met, which changes the options,
// positionals and usage line that apply from there on. Help pages and option lookup share
// visible_options, so they agree on what a command accepts.
constexpr std::string_view kHelpSubAbout = "Print this message or the help of the given subcommand(s)";

// Takes the last path component: "/opt/bin/tool/" loses its trailing slash and gives "tool". A
// path of "/" alone stays as it is, because the size checks keep the result from becoming empty.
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

std::string positional_display(const PositionalSpec& pos) {
  return pos.required ? fmt::format("<{}>", pos.value_name) : fmt::format("[{}]", pos.value_name);
}

// Options visible in `cmd`: its own, plus the root's global ones in a subcommand.
std::vector<const OptionSpec*> visible_options(const CommandSpec& root, const CommandSpec& cmd) {
  // The pointers lead into the spec tables, so the tables must outlive them. The root is
  // recognised by address, not by name: `cmd` must be `root` itself or an element of its
  // subcommands, since a copy of the root would list its global options twice.
  std::vector<const OptionSpec*> out;
  for (const auto& opt : cmd.options) out.push_back(&opt);
  if (&cmd != &root) {
    for (const auto& opt : root.options) {
      if (opt.global) out.push_back(&opt);
    }
  }
  return out;
}

std::string usage_line(const CommandSpec& root, const CommandSpec& cmd, std::string_view bin) {
  std::string out = fmt::format("Usage: {}", bin);
  if (&cmd != &root) out += fmt::format(" {}", cmd.name);
  // Printed even for a command with no options of its own, since -h/--help is accepted everywhere.
  out += " [OPTIONS]";
  for (const auto& pos : cmd.positionals) out += fmt::format(" {}", positional_display(pos));
  if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

void append_table(std::string& out, std::string_view title,
                  const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  // The left column is as wide as its longest entry, counted in bytes, plus a gap of two. With "
  // --port <PORT>" (17) as the longest, "-h, --help" (10) gets 17 - 10 + 2 = 9 spaces. Rows
  // without a right side get no padding, which avoids trailing blanks.
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    if (!right.empty()) {
      line.append(width - left.size() + 2, ' ');
      line += right;
    }
    out += line + "\n";
  }
}

std::string help_page(const CommandSpec& root, const CommandSpec& cmd, std::string_view bin) {
  std::string out;
  if (!cmd.about.empty()) out += std::string(cmd.about) + "\n\n";
  out += usage_line(root, cmd, bin) + "\n";

  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto& sub : cmd.subcommands) commands.emplace_back(sub.name, sub.about);
  // "help" is not in the spec tables; take_positional handles the word itself, so its row has to
  // be added by hand.
  if (!cmd.subcommands.empty()) commands.emplace_back("help", kHelpSubAbout);
  append_table(out, "Commands", commands);

  std::vector<std::pair<std::string, std::string>> arguments;
  for (const auto& pos : cmd.positionals) arguments.emplace_back(positional_display(pos), pos.help);
  append_table(out, "Arguments", arguments);

  std::vector<std::pair<std::string, std::string>> options;
  for (const OptionSpec* opt : visible_options(root, cmd)) {
    std::string text(opt->help);
    if (!opt->default_text.empty()) text += fmt::format(" [default: {}]", opt->default_text);
    if (!opt->possible_values.empty()) {
      std::string values;
      for (const auto& v : opt->possible_values) {
        if (!values.empty()) values += ", ";
        values += v;
      }
      text += fmt::format(" [possible values: {}]", values);
    }
    // Four spaces stand where "-h, " would be, so the long names line up with --help and
    // --version.
    options.emplace_back("    " + option_display(*opt), text);
  }
  options.emplace_back("-h, --help", "Print help");
  if (!cmd.version.empty()) options.emplace_back("-V, --version", "Print version");
  append_table(out, "Options", options);
  return out;
}

// Single use: finish() moves parsed_ out, so run() may be called once per object. It keeps a
// reference to the specs and a view of the arguments, and both must stay alive until run()
// returns.
class Parser {
 public:
  Parser(const CommandSpec& root, std::span<const std::string> args)
      : root_(root), args_(args), bin_(bin_name_of(args, root.name)) {}

  std::expected<ParsedArgs, CliExit> run() {
    // args_[0] is the program name, so a size of one means that the user typed nothing. The help
    // page then goes with status 2 into the field refusals use, unlike a requested help page,
    // which has status 0.
    if (args_.size() <= 1 && root_.help_when_empty) {
      return std::unexpected(CliExit{2, "", help_page(root_, root_, bin_)});
    }
    bool only_positionals = false;
    for (std::size_t i = 1; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      if (!only_positionals && arg == "--") {
        // From here on dashes lose their meaning, so a later "-x" or even a second "--" is taken
        // as a positional.
        only_positionals = true;
        continue;
      }
      if (!only_positionals && arg.starts_with("--")) {
        if (auto stop = take_long(arg, i)) return std::unexpected(std::move(*stop));
        continue;
      }
      // The size check lets a lone "-" through as a positional. Short options cannot be bundled or
      // defined in the tables: anything but -h and -V is refused here.
      if (!only_positionals && arg.size() > 1 && arg.starts_with("-")) {
        if (arg == "-h") return std::unexpected(help(*current_));
        if (arg == "-V" && !current_->version.empty()) return std::unexpected(version());
        return std::unexpected(refuse(fmt::format("unexpected argument '{}' found", arg)));
      }
      if (auto stop = take_positional(arg, i)) return std::unexpected(std::move(*stop));
      // A "help" request leaves its page in finished_ and returns no stop, so it has to be picked
      // up before the next argument is read.
      if (finished_) return std::unexpected(std::move(*finished_));
    }
    return finish();
  }

 private:
  CliExit help(const CommandSpec& cmd) const { return CliExit{0, help_page(root_, cmd, bin_), ""}; }

  CliExit version() const { return CliExit{0, fmt::format("{} {}\n", root_.name, root_.version), ""}; }

  CliExit refuse(const std::string& message) const {
    return CliExit{2, "",
                   fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                               usage_line(root_, *current_, bin_))};
  }

  // A command's own options come before the root's global ones in the list, so on equal names its
  // own wins. Before a subcommand is named just the root's options are found, and after it the
  // root's non-global ones no longer are.
  const OptionSpec* find_option(std::string_view name) const {
    for (const OptionSpec* opt : visible_options(root_, *current_)) {
      if (opt->name == name) return opt;
    }
    return nullptr;
  }

  // Returns a CliExit to stop with, or nothing to carry on. `i` is a reference because an option
  // written as "--name value" also uses up the next argument.
  std::optional<CliExit> take_long(const std::string& arg, std::size_t& i) {
    std::string_view body = std::string_view(arg).substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first '=', so "--filter=a=b" gives the value "a=b". "--filter=" gives an empty
    // value, which still counts as supplied, and that is why inline_value is an optional rather
    // than a plain string.
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    if (body == "help" && !inline_value) return help(*current_);
    if (body == "version" && !inline_value && !current_->version.empty()) return version();
    const OptionSpec* opt = find_option(body);
    if (opt == nullptr) return refuse(fmt::format("unexpected argument '--{}' found", body));
    const std::string name(opt->name);
    // The set spans root and subcommand, so a global option given before the subcommand's name and
    // again after it is refused as a repeat.
    if (seen_.contains(name)) {
      return refuse(fmt::format("the argument '{}' cannot be used multiple times", option_display(*opt)));
    }
    seen_.insert(name);
    // An empty value_name is what marks an option as a flag.
    if (opt->value_name.empty()) {
      if (inline_value) {
        return refuse(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                  *inline_value, option_display(*opt)));
      }
      parsed_.flags.insert(name);
      return std::nullopt;
    }
    std::string value;
    if (inline_value) {
      // A following argument that starts with "-" is not taken as the value, so "--port --quiet"
      // reports a missing value instead of swallowing the flag. A value such as -5 has to be
      // written "--offset=-5"; a lone "-" is accepted either way.
      value = *inline_value;
    } else if (i + 1 < args_.size() && !(args_[i + 1].size() > 1 && args_[i + 1].starts_with("-"))) {
      value = args_[++i];
    } else {
      return refuse(fmt::format("a value is required for '{}' but none was supplied", option_display(*opt)));
    }
    if (!opt->possible_values.empty()) {
      const bool known = std::ranges::find(opt->possible_values, value) != opt->possible_values.end();
      if (!known) {
        std::string values;
        for (const auto& v : opt->possible_values) {
          if (!values.empty()) values += ", ";
          values += v;
        }
        return refuse(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value,
                                  option_display(*opt), values));
      }
    }
    if (opt->check != nullptr) {
      // A returned reason means rejection and ends up in the message; nothing means the value is
      // accepted. This runs after the possible_values test, so a check sees listed values only
      // when a list exists.
      if (auto reason = opt->check(value)) {
        return refuse(fmt::format("invalid value '{}' for '{}': {}", value, option_display(*opt), *reason));
      }
    }
    parsed_.values[name] = std::move(value);
    return std::nullopt;
  }

  std::optional<CliExit> take_positional(const std::string& arg, std::size_t& i) {
    // In a tree with subcommands the first positional must name one, so positionals declared on
    // the root are not filled there. Once the name is stored, this branch is skipped and later
    // words go to the subcommand.
    if (current_ == &root_ && !root_.subcommands.empty() && parsed_.subcommand.empty()) {
      if (arg == "help") {
        // "help [SUBCOMMAND]": the help page of that subcommand, or of the tree.
        if (i + 1 >= args_.size()) {
          finished_ = help(root_);
          return std::nullopt;
        }
        const std::string& target = args_[++i];
        for (const auto& sub : root_.subcommands) {
          // The page is shown only when the target is the last argument. "help start extra" fails
          // this test and is refused over "extra"; "help nope" is refused as an unrecognized
          // subcommand.
          if (sub.name == target && i + 1 == args_.size()) {
            finished_ = help(sub);
            return std::nullopt;
          }
        }
        if (i + 1 < args_.size()) return refuse(fmt::format("unexpected argument '{}' found", args_[i + 1]));
        return refuse(fmt::format("unrecognized subcommand '{}'", target));
      }
      for (const auto& sub : root_.subcommands) {
        if (sub.name == arg) {
          current_ = &sub;
          parsed_.subcommand = arg;
          return std::nullopt;
        }
      }
      return refuse(fmt::format("unrecognized subcommand '{}'", arg));
    }
    // Words fill the slots in declared order, and the first one beyond the last slot is refused.
    if (parsed_.positionals.size() < current_->positionals.size()) {
      parsed_.positionals.push_back(arg);
      return std::nullopt;
    }
    return refuse(fmt::format("unexpected argument '{}' found", arg));
  }

  // Runs after the last argument, since a missing subcommand, a missing positional or a conflict
  // cannot be known earlier.
  std::expected<ParsedArgs, CliExit> finish() {
    if (current_ == &root_ && root_.subcommand_required && parsed_.subcommand.empty()) {
      std::string names;
      for (const auto& sub : root_.subcommands) {
        names += names.empty() ? "" : ", ";
        names += sub.name;
      }
      names += ", help";
      return std::unexpected(refuse(fmt::format(
          "'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", bin_, names)));
    }
    std::string missing;
    // Slots are filled from the front, so the unfilled ones start at the number already stored.
    // With one word for three slots, slots 1 and 2 are examined, and the required ones are
    // reported together.
    for (std::size_t k = parsed_.positionals.size(); k < current_->positionals.size(); ++k) {
      if (current_->positionals[k].required) missing += "\n  " + positional_display(current_->positionals[k]);
    }
    if (!missing.empty()) {
      return std::unexpected(refuse("the following required arguments were not provided:" + missing));
    }
    for (const OptionSpec* opt : visible_options(root_, *current_)) {
      // It is enough for one option of a pair to declare the conflict, because the loop visits
      // every visible option that was given.
      if (opt->conflicts_with.empty() || !seen_.contains(opt->name)) continue;
      const OptionSpec* other = find_option(opt->conflicts_with);
      if (other != nullptr && seen_.contains(other->name)) {
        // Name the pair in the order the user wrote them.
        const auto pos_of = [&](std::string_view name) {
          for (std::size_t k = 1; k < args_.size(); ++k) {
            const std::string_view a = args_[k];
            // Requiring the exact name or a following '=' keeps "--port" from matching
            // "--port-range".
            if (a == "--" + std::string(name) || a.starts_with("--" + std::string(name) + "=")) return k;
          }
          return args_.size();
        };
        const bool mine_first = pos_of(opt->name) < pos_of(other->name);
        const OptionSpec* later = mine_first ? other : opt;
        const OptionSpec* earlier = mine_first ? opt : other;
        return std::unexpected(refuse(fmt::format("the argument '{}' cannot be used with '{}'",
                                                  option_display(*later), option_display(*earlier))));
      }
    }
    return std::move(parsed_);
  }

  const CommandSpec& root_;
  std::span<const std::string> args_;
  std::string bin_;
  const CommandSpec* current_ = &root_;
  ParsedArgs parsed_;
  // Names of the options met so far, flags and valued ones alike; it serves both the repeat test
  // and the conflict test.
  std::set<std::string, std::less<>> seen_;
  std::optional<CliExit> finished_;
};

}  // namespace

// Nothing means the option was not given. default_text appears on the help page but is not filled
// in here, so callers apply defaults themselves. Flags are kept in `flags` and are not found by
// this lookup.
std::optional<std::string> ParsedArgs::value(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ParsedArgs::positional(std::size_t index) const {
  if (index >= positionals.size()) return std::nullopt;
  return positionals[index];
}

// `args` must start with the program name, as in argv: element 0 names the program in messages and
// is not parsed.
std::expected<ParsedArgs, CliExit> parse_args(const CommandSpec& root, std::span<const std::string> args) {
  return Parser(root, args).run();
}

std::string render_help(const CommandSpec& root, std::string_view bin_name, std::string_view sub) {
  if (!sub.empty()) {
    for (const auto& cmd : root.subcommands) {
      if (cmd.name == sub) return help_page(root, cmd, bin_name);
    }
  }
  // An unknown subcommand name falls back to the root's page rather than failing.
  return help_page(root, root, bin_name);
}

}  // namespace serve::cli
