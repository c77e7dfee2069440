// Finding, loading, saving and editing the configuration table. A save never truncates the file in
// place: the text goes to a temporary file beside it, reaches the disk, and is renamed over the old
// file, so a full disk or a crash keeps every setting the user had. The file may hold the server's
// API key, so a new one is readable by its owner only.
#include "config/config.h"

#include <sys/stat.h>

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/env.h"
#include "common/atomic_file.h"
#include "common/paths.h"
#include "common/server_defaults.h"
#include "common/text_file.h"
#include "common/utf8.h"
#include "common/xdg.h"
#include "config/toml_text.h"

namespace config {
namespace {

namespace fs = std::filesystem;

// Resolves the configuration's path, parses it into a TOML table, edits that table by dot path and
// writes it back whole. Edits change just the table in memory, so a caller loads, edits and then
// saves for a change to last. The dot-path functions share split_key, so they agree on what a key
// means. Failures come back as Error values, with parser exceptions caught where they arise. The
// one piece of shared state is the write hook held here, which is empty unless a test sets it and
// is handed to the file writer at each save.
std::function<int(int, std::string_view)>& write_hook() {
  static std::function<int(int, std::string_view)> hook;
  return hook;
}

// Cuts through the first "] " so the user sees just the description; text without the prefix comes
// back unchanged.
std::string without_json_prefix(std::string text) {
  // nlohmann prefixes its reports with "[json.exception.parse_error.101] ".
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

template <typename T>
Value value_of(T&& v) {
  return std::make_unique<toml::value<std::decay_t<T>>>(std::forward<T>(v));
}

}  // namespace

// " a . .b." gives "a" and "b". An empty or blank key gives an empty list, which callers must
// check before using back().
std::vector<std::string> split_key(std::string_view key) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= key.size()) {
    const std::size_t dot = key.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? key.size() : dot;
    const std::string_view segment = parly::common::trim_whitespace(key.substr(start, end - start));
    if (!segment.empty()) out.emplace_back(segment);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::expected<fs::path, Error> config_path() {
  if (const auto file = parly::common::env_text("PARLY_CONFIG_FILE")) {
    const std::string_view trimmed = parly::common::trim_whitespace(*file);
    // A variable holding just white space counts as unset and falls through to the XDG directory.
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  auto base = parly::common::xdg_base_dir(parly::common::XdgBase::config);
  if (!base) return std::unexpected(std::move(base.error()));
  return *base / "parly" / "config.toml";
}

// Stands in for a whole missing file and is not merged into an existing one: a file lacking a key
// loads without it.
toml::table builtin_config() {
  return toml::table{
      {"server", toml::table{{"llmApi", "openai-realtime"},
                             {"baseUrl", parly::common::kDefaultServerBaseUrl},
                             {"apiKey", ""},
                             {"model", "model"},
                             {"mode", "live"}}},
      {"audio", toml::table{{"device", "default"}, {"sample_rate", parly::common::kSampleRateHz}, {"channels", 1}}},
      {"realtime",
       toml::table{{"commit_ms", 200}, {"input_pause", toml::table{{"enabled", false}, {"timeout_seconds", 120}}}}},
      {"transcription", toml::table{{"inactivity_timeout_seconds", 300}}},
      {"dictation", toml::table{{"replacements", toml::array{}}, {"expansions", toml::array{}}}},
      {"event",
       toml::table{{"hooks", toml::table{{"transcribe",
                                          toml::table{{"start", toml::array{"show_ui"}},
                                                      {"stop", toml::array{"hide_ui", "copy"}},
                                                      {"stop_insert", toml::array{"hide_ui", "stash", "copy", "paste",
                                                                                  "sleep 120", "unstash"}}}}}}}},
  };
}

std::expected<toml::table, Error> load_config() {
  auto path = config_path();
  if (!path) return std::unexpected(std::move(path.error()));
  return load_config_from(*path);
}

std::expected<toml::table, Error> load_config_from(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link whose target is gone also loads the built-in table.
  if (::stat(path.c_str(), &st) != 0) return builtin_config();
  auto text = parly::common::read_text_file(path);
  if (!text)
    return std::unexpected(Error(fmt::format("failed reading config file: {}", path.string()), text.error().message));
  try {
    return toml::parse(*text, path.string());
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return std::unexpected(Error(fmt::format("failed parsing TOML config: {}", path.string()),
                                 fmt::format("{} (line {}, column {})", e.description(), where.line, where.column)));
  }
}

std::expected<fs::path, Error> save_config(const toml::table& root) {
  auto path = config_path();
  if (!path) return std::unexpected(std::move(path.error()));
  return save_config_to(*path, root);
}

std::expected<fs::path, Error> save_config_to(const fs::path& path, const toml::table& root) {
  // A bare file name has an empty parent path, which is no directory to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(
          Error(fmt::format("failed creating config directory: {}", path.parent_path().string()), ec.message()));
  }
  // The whole document is built in memory before the disk is touched by the write.
  const std::string text = to_toml_document(root);
  // A new file is private; an existing one (or the target of a linked one) keeps its mode.
  struct stat st {};
  // The mask drops the file type bits and keeps the permission and special bits: 0100644 becomes
  // 0644.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  if (auto written = parly::common::replace_file_atomically(path, text, mode, write_hook()); !written) {
    const auto& causes = written.error().causes();
    // Reports the last recorded cause, or the error's own message when it has none.
    return std::unexpected(Error(fmt::format("failed writing config file: {}", path.string()),
                                 causes.empty() ? written.error().message() : causes.back()));
  }
  return path;
}

// The text 5 becomes the string "5" without json and the integer 5 with it.
std::expected<Value, Error> parse_set_value(std::string_view text, bool json) {
  if (!json) return value_of(std::string(text));
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        Error(fmt::format("invalid JSON for --json-value: {}", text), without_json_prefix(e.what())));
  }
  return json_to_toml_value(parsed);
}

// Converts depth first, and one element that fails discards the whole result: [1, null] yields an
// error, not a shorter array.
std::expected<Value, Error> json_to_toml_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return value_of(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return value_of(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      // nlohmann parses non-negative integers as unsigned, so even a plain 5 comes this way. TOML
      // integers are signed 64-bit: 9223372036854775807 stays an integer, while one more becomes a
      // float and may lose precision.
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return value_of(static_cast<std::int64_t>(n));
      }
      return value_of(static_cast<double>(n));
    }
    case nlohmann::json::value_t::number_float:
      return value_of(value.get<double>());
    case nlohmann::json::value_t::string:
      return value_of(value.get<std::string>());
    case nlohmann::json::value_t::array: {
      auto out = std::make_unique<toml::array>();
      for (const auto& element : value) {
        auto converted = json_to_toml_value(element);
        if (!converted) return std::unexpected(std::move(converted.error()));
        out->push_back(std::move(**converted));
      }
      return out;
    }
    case nlohmann::json::value_t::object: {
      auto out = std::make_unique<toml::table>();
      for (const auto& [key, member] : value.items()) {
        auto converted = json_to_toml_value(member);
        if (!converted) return std::unexpected(std::move(converted.error()));
        out->insert_or_assign(key, std::move(**converted));
      }
      return out;
    }
    default:
      // Parsed JSON text gets here just for null, at whatever depth it stands.
      return std::unexpected(Error("null is not representable in TOML"));
  }
}

// Gives nullptr for an empty path, a missing key, or a path that goes on through something other
// than a table; arrays cannot be indexed, so "list.0" finds nothing. The node still belongs to
// root.
const toml::node* get_value_by_key(const toml::table& root, std::string_view key) {
  const auto segments = split_key(key);
  if (segments.empty()) return nullptr;
  const toml::node* at = &root;
  for (const auto& segment : segments) {
    const auto* table = at->as_table();
    if (table == nullptr) return nullptr;
    at = table->get(segment);
    if (at == nullptr) return nullptr;
  }
  return at;
}

toml::node* get_value_by_key(toml::table& root, std::string_view key) {
  // as_const selects the const overload; without it this function would call itself forever.
  // Casting the const away is valid because root itself is not const.
  return const_cast<toml::node*>(get_value_by_key(std::as_const(root), key));
}

// The value must not be null, as it is dereferenced. Setting "a.b" where a holds 5 replaces the 5
// with a table containing b.
std::expected<void, Error> set_value_by_key(toml::table& root, std::string_view key, Value value) {
  const auto segments = split_key(key);
  if (segments.empty()) return std::unexpected(Error("config key cannot be empty"));
  toml::table* at = &root;
  for (std::size_t k = 0; k + 1 < segments.size(); ++k) {
    const toml::node* next = at->get(segments[k]);
    // A missing key, or one holding something other than a table, becomes an empty table.
    if (next == nullptr || !next->is_table()) at->insert_or_assign(segments[k], toml::table{});
    // Looked up again because the insert above may have replaced the node that next pointed to.
    at = at->get(segments[k])->as_table();
  }
  at->insert_or_assign(segments.back(), std::move(*value));
  return {};
}

// Unlike setting, this creates no tables on the way: a missing or non-table parent means there is
// nothing to remove, which is false and not an error. A parent left empty stays in place.
std::expected<bool, Error> unset_value_by_key(toml::table& root, std::string_view key) {
  const auto segments = split_key(key);
  if (segments.empty()) return std::unexpected(Error("config key cannot be empty"));
  toml::table* at = &root;
  for (std::size_t k = 0; k + 1 < segments.size(); ++k) {
    toml::node* next = at->get(segments[k]);
    if (next == nullptr || !next->is_table()) return false;
    at = next->as_table();
  }
  return at->erase(segments.back()) > 0;
}

namespace testing {
// The hook serves the whole process, so it stays in force for later saves until it is set to
// nullptr.
void set_write_hook(std::function<int(int, std::string_view)> hook) {
  write_hook() = std::move(hook);
}
}  // namespace testing

}  // namespace config
