// Logging set-up over spdlog: one shared standard-output sink, one logger per target, each with the
// level the filter gives its target.
#include "common/logging.h"

#include <algorithm>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/ascii.h"
#include "common/env.h"
#include "common/utf8.h"

namespace parly::common {
namespace {

// Turns directive text from an environment variable into a filter and hands out loggers that obey
// it. init_logging does its work once: it builds the sink, stores filter and sink in the shared
// state under its mutex, and then asks log_target for the default logger. log_target takes the
// same mutex, so its lookup and the registration that follows form one step. A logger's level is
// worked out when it is created, so a logger fetched before set-up stays silent afterwards.
std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
  const std::string lowered = ascii_lower(word);
  if (lowered == "trace") return spdlog::level::trace;
  if (lowered == "debug") return spdlog::level::debug;
  if (lowered == "info") return spdlog::level::info;
  if (lowered == "warn") return spdlog::level::warn;
  if (lowered == "error") return spdlog::level::err;
  if (lowered == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::ranges::all_of(target, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

// The mutex guards the other two fields. A null sink means set-up has not run, which log_target
// tests; init_logging fills both fields under one lock, so a non-null sink implies a ready filter.
struct LoggingState {
  std::mutex mutex;
  LogFilter filter;
  spdlog::sink_ptr sink;
};

LoggingState& state() {
  static LoggingState s;
  return s;
}

std::once_flag g_init;

}  // namespace

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  const std::pair<std::string, spdlog::level::level_enum>* best = nullptr;
  for (const auto& entry : targets) {
    // Matching is by plain text prefix, so "net" also covers "network". The >= lets the later of
    // two equally long matches win: "net=info,net=debug" gives debug.
    if (target.starts_with(entry.first) && (best == nullptr || entry.first.size() >= best->first.size())) {
      best = &entry;
    }
  }
  if (best != nullptr) return best->second;
  return default_level.value_or(spdlog::level::off);
}

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view piece = trim_whitespace(text.substr(0, comma));
    // Without a comma, npos makes the piece the whole remainder and this ends the loop. Empty
    // pieces are skipped, so "warn,,net=debug," holds two directives.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level(piece);
      if (!level) return std::nullopt;
      filter.default_level = level;
      continue;
    }
    // Only the outer blanks were trimmed, so "net = debug" is refused: valid_target does not
    // accept the blank after "net".
    const std::string_view target = piece.substr(0, eq);
    const auto level = parse_level(piece.substr(eq + 1));
    if (!valid_target(target) || !level) return std::nullopt;
    filter.targets.emplace_back(std::string(target), *level);
  }
  return filter;
}

LogFilter LogFilter::from_env(const char* variable) {
  if (const auto text = env_text(variable)) {
    if (auto filter = parse(*text)) return std::move(*filter);
  }
  return *parse("warn");
}

bool log_colors_enabled() {
  const auto value = env_text("NO_COLOR");
  return !value || value->empty();
}

void init_logging(const char* filter_variable, std::string_view default_target) {
  std::call_once(g_init, [&] {
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    // Colour does not depend on whether standard output is a terminal: supervisors that want
    // plain lines set NO_COLOR.
    sink->set_color_mode(log_colors_enabled() ? spdlog::color_mode::always : spdlog::color_mode::never);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                                    spdlog::pattern_time_type::utc));
    {
      // This lock must end before log_target runs below, since log_target locks the same
      // non-recursive mutex and would deadlock.
      std::lock_guard lock(state().mutex);
      state().filter = LogFilter::from_env(filter_variable);
      state().sink = sink;
    }
    spdlog::set_default_logger(log_target(default_target));
  });
}

std::shared_ptr<spdlog::logger> log_target(std::string_view target) {
  const std::string name(target);
  std::lock_guard lock(state().mutex);
  // register_logger throws on a name already taken, so an existing logger is returned first.
  if (auto existing = spdlog::get(name)) return existing;
  spdlog::sink_ptr sink = state().sink;
  if (!sink) {
    // Before set-up (in tests, say) a target logs nothing; it is not registered, so the real
    // logger of that target is made once set-up has run.
    auto silent = std::make_shared<spdlog::logger>(name);
    silent->set_level(spdlog::level::off);
    return silent;
  }
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  logger->set_level(state().filter.level_for(name));
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace parly::common
