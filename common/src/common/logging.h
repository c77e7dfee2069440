// Logging of the system's programs: compact one-line records on standard output (UTC time, level,
// target, message), filtered by an environment variable ("info", "warn,parly_serve::start=debug",
// ...; default "warn"), coloured unless NO_COLOR is set to a non-empty value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace parly::common {

// A parsed filter: optional level for every target, plus levels for targets by prefix. An empty
// filter lets nothing through.
struct LogFilter {
  std::optional<spdlog::level::level_enum> default_level;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

  // The level in force for a target: the longest matching target directive, else the default,
  // else off.
  spdlog::level::level_enum level_for(std::string_view target) const;

  // Comma-separated directives, each a level or "target=level". Nothing when any directive is bad.
  static std::optional<LogFilter> parse(std::string_view text);
  // The filter of the variable, falling back to "warn" when unset, not text, or not parseable.
  static LogFilter from_env(const char* variable);
};

// False only when NO_COLOR is set to non-empty text.
bool log_colors_enabled();

// Sets up logging once per process from the filter variable, with the default logger named
// default_target; later calls do nothing.
void init_logging(const char* filter_variable, std::string_view default_target);

// The logger of one target (module path such as "parly_serve::start"), created on first use with
// the installed sink and the filter's level for that target. Before set-up it logs nothing.
std::shared_ptr<spdlog::logger> log_target(std::string_view target);

}  // namespace parly::common
