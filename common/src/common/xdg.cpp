// The XDG Base Directory rules (see xdg.h).
#include "common/xdg.h"

#include "common/ascii.h"
#include "common/env.h"
#include "common/paths.h"

namespace parly::common {
namespace fs = std::filesystem;

namespace {

struct BaseRule {
  XdgBase base;
  std::string_view variable;
  std::string_view under_home;
};

// Each XdgBase value needs a row here: rule_of answers with the first row, the cache rule, for a
// value it does not find. state and runtime share one folder under home.
constexpr BaseRule kRules[] = {
    {XdgBase::cache, "XDG_CACHE_HOME", ".cache"},          {XdgBase::config, "XDG_CONFIG_HOME", ".config"},
    {XdgBase::data, "XDG_DATA_HOME", ".local/share"},      {XdgBase::state, "XDG_STATE_HOME", ".local/state"},
    {XdgBase::runtime, "XDG_RUNTIME_DIR", ".local/state"},
};

const BaseRule& rule_of(XdgBase base) {
  for (const auto& rule : kRules) {
    if (rule.base == base) return rule;
  }
  return kRules[0];
}

// A value trimmed of white space counts only as an absolute path: a blank or relative value would
// put files under whatever folder a program happened to start in.
std::optional<std::string_view> counted(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = ascii_trim(*value);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  // The result is a view into the caller's text, valid only as long as that text is: " /srv/c "
  // gives "/srv/c".
  return trimmed;
}

}  // namespace

std::string_view xdg_variable(XdgBase base) {
  return rule_of(base).variable;
}

std::optional<fs::path> xdg_base_dir_for(XdgBase base, std::optional<std::string_view> value,
                                         const std::optional<fs::path>& home) {
  // A variable that counts wins before home is looked at, so it works without a home folder.
  if (const auto dir = counted(value)) return fs::path(std::string(*dir));
  // A relative home is refused like a relative variable, as the result would depend on the working
  // directory.
  if (!home || !home->is_absolute()) return std::nullopt;
  return *home / std::string(rule_of(base).under_home);
}

std::expected<fs::path, Error> xdg_base_dir(XdgBase base) {
  // The table holds string_views while env_text takes a C string, so a temporary std::string
  // supplies the terminating null.
  const auto value = env_text(std::string(rule_of(base).variable).c_str());
  // value stays a named local because the view passed here points into it.
  auto dir = xdg_base_dir_for(base, value ? std::optional<std::string_view>(*value) : std::nullopt, home_dir());
  if (!dir) return std::unexpected(Error("failed to resolve home directory"));
  return *dir;
}

std::optional<fs::path> parly_cache_dir_for(std::optional<std::string_view> xdg_cache_home,
                                            const std::optional<fs::path>& home,
                                            const std::function<bool(const fs::path&)>& exists) {
  const auto base = xdg_base_dir_for(XdgBase::cache, xdg_cache_home, home);
  if (!base) return std::nullopt;
  const fs::path current = *base / "parly";
  // The earlier folder is tried even when XDG_CACHE_HOME chose the base. With /srv/c and home
  // /home/u, a missing /srv/c/parly gives /home/u/Library/Caches/parly if that exists. When
  // neither exists, the new path is returned, so a result does not mean the folder is there.
  if (home && home->is_absolute() && !exists(current)) {
    const fs::path earlier = *home / "Library" / "Caches" / "parly";
    if (exists(earlier)) return earlier;
  }
  return current;
}

std::expected<fs::path, Error> parly_cache_dir() {
  const auto value = env_text("XDG_CACHE_HOME");
  auto dir = parly_cache_dir_for(value ? std::optional<std::string_view>(*value) : std::nullopt, home_dir(),
                                 [](const fs::path& path) {
                                   // With an error_code, a folder that cannot be examined counts
                                   // as absent instead of throwing; so does a plain file of that
                                   // name.
                                   std::error_code ec;
                                   return fs::is_directory(path, ec);
                                 });
  if (!dir) return std::unexpected(Error("failed to resolve home directory"));
  return *dir;
}

}  // namespace parly::common
