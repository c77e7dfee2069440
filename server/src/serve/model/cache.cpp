// Model cache root, the active-model record and clearing cached models.
#include "serve/model/cache.h"

#include <algorithm>
#include <fmt/format.h>
#include <fstream>
#include <system_error>

#include "common/text_file.h"
#include "common/try.h"
#include "common/xdg.h"
#include "common/utf8.h"
#include "serve/paths.h"

namespace serve::model {
namespace fs = std::filesystem;

// Resolves the model cache folders, keeps the active model's name in a small text file beside the
// models folder, and deletes cached models. The functions hold no state of their own, so the file
// is the only record of the choice made here. Clearing gathers the folders first, removes them one
// by one, and then drops the record if the model it names was among them. Reading the record
// treats a failure as no choice, while writing and removing it report the failure.
std::expected<fs::path, Error> parly_cache_dir() {
  auto dir = parly::common::parly_cache_dir();
  if (!dir) return std::unexpected(dir.error().context("failed locating the model cache"));
  return dir;
}

std::expected<fs::path, Error> models_root() {
  PARLY_TRY(root, parly_cache_dir());
  return *root / "models";
}

std::expected<fs::path, Error> created_models_root() {
  PARLY_TRY(models, models_root());
  std::error_code ec;
  // A folder that already exists is not an error here, so callers can ask for the created root
  // repeatedly.
  fs::create_directories(*models, ec);
  if (ec) {
    return std::unexpected(
        Error(fmt::format("failed creating model cache directory {}: {}", models->string(), ec.message())));
  }
  return models;
}

std::expected<fs::path, Error> active_model_file() {
  PARLY_TRY(root, parly_cache_dir());
  return *root / "active-model.txt";
}

// Folds a missing file, a failed read and a blank file into one empty result, so callers cannot
// tell these apart. Content "model-a\n" gives "model-a".
std::optional<std::string> read_active_model_name() {
  const auto file = active_model_file();
  if (!file) return std::nullopt;
  const auto text = parly::common::read_text_file(*file);
  if (!text) return std::nullopt;
  const std::string_view name = parly::common::trim_whitespace(*text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::expected<void, Error> write_active_model_name(std::string_view name) {
  PARLY_TRY(cache_root, parly_cache_dir());
  const fs::path root = *cache_root;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    return std::unexpected(
        Error(fmt::format("failed creating parly cache state dir {}: {}", root.string(), ec.message())));
  }
  const fs::path file = root / "active-model.txt";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) {
    out.write(name.data(), static_cast<std::streamsize>(name.size()));
    out.put('\n');
    // Closing flushes the buffered bytes, so a late failure such as a full disk reaches the stream
    // state before the test below.
    out.close();
  }
  if (!out) {
    // Streams carry no reason of their own; errno supplies it, with EIO when errno is 0 so that
    // the message never reports success.
    const std::error_code why(errno != 0 ? errno : EIO, std::generic_category());
    return std::unexpected(
        Error(fmt::format("failed writing active model state file {}: {}", file.string(), why.message())));
  }
  return {};
}

std::expected<void, Error> clear_active_model_name() {
  PARLY_TRY(active_file, active_model_file());
  const fs::path file = *active_file;
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link at this path still counts as
  // present and gets removed.
  if (!fs::exists(fs::symlink_status(file, ec))) return {};
  // A false result without an error code means the file vanished after the test above, which is
  // the wanted end state.
  if (!fs::remove(file, ec) && ec) {
    return std::unexpected(
        Error(fmt::format("failed clearing active model state file {}: {}", file.string(), ec.message())));
  }
  return {};
}

std::expected<void, Error> check_model_folder_name(std::string_view name) {
  // Dots are refused only as the whole name: "a/.." fails for its separator, while "a..b" passes.
  const bool separator = name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos;
  if (name == "." || name == ".." || separator) {
    return std::unexpected(
        Error(fmt::format("invalid model name: {} (must be a single folder name inside the model cache)", name)));
  }
  return {};
}

std::string folder_name_text(const fs::path& path) {
  const fs::path last = path.filename();
  // A path ending in a separator has an empty last component: "/c/models/" comes back whole, while
  // "/c/models/a" gives "a".
  if (last.empty() || last == "." || last == "..") return path_text(path);
  return path_text(last);
}

std::expected<ClearResult, Error> clear_cached_models(const ClearSelection& selection) {
  ClearResult result;
  PARLY_TRY(models_dir, models_root());
  const fs::path models = *models_dir;
  std::error_code ec;
  (void)fs::status(models, ec);
  if (ec) {
    result.models_dir_missing = true;
    return result;
  }

  std::vector<fs::path> selected;
  if (selection.all) {
    fs::directory_iterator it(models, ec);
    if (ec) {
      return std::unexpected(
          Error(fmt::format("failed reading model cache dir {}: {}", models.string(), ec.message())));
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code kind_ec;
      // This follows links, so a link to a folder is selected as well; plain files and entries
      // whose kind cannot be read stay in place.
      if (fs::is_directory(it->path(), kind_ec)) selected.push_back(it->path());
    }
    // Directory order is unspecified; sorting fixes the order of removal and so which folder a
    // failure names first.
    std::ranges::sort(selected);
  } else {
    selected.push_back(selection.one);
  }

  for (const auto& path : selected) {
    const std::string name = folder_name_text(path);
    // A link to a model folder is removed as a link: what it points at may live outside the cache.
    std::error_code rm_ec;
    fs::remove_all(path, rm_ec);
    if (rm_ec) {
      return std::unexpected(Error(fmt::format("failed removing {}: {}", path.string(), rm_ec.message())));
    }
    result.removed.push_back(name);
  }
  std::ranges::sort(result.removed);

  // The record is compared as exact text with the removed folder names, so removing "model-a"
  // leaves a record of "model-b" alone.
  if (const auto active = read_active_model_name();
      active && std::ranges::find(result.removed, *active) != result.removed.end()) {
    PARLY_TRY(active_file, active_model_file());
    const fs::path file = *active_file;
    std::error_code meta_ec;
    (void)fs::symlink_status(file, meta_ec);
    if (!meta_ec && fs::exists(fs::symlink_status(file, meta_ec))) {
      std::error_code rm_ec;
      if (!fs::remove(file, rm_ec) && rm_ec) {
        return std::unexpected(
            Error(fmt::format("failed clearing active model state file {}: {}", file.string(), rm_ec.message())));
      }
    }
    result.cleared_active_model = true;
  }
  return result;
}

}  // namespace serve::model
