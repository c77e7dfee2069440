/*
 * Decides which onboarding steps are still needed, and whether a model with usable weights is on
 * disk. fixupSteps combines the hot key, the models and the two permissions into an ordered list.
 * The model checks walk the folders from candidateModelDirs, which isCandidateModelDir accepts by
 * file names alone, while the alignment check also reads the header of the weights. Files that
 * cannot be read or parsed count as absent or not aligned.
 */
#include "parly_app/onboarding/preflight.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "common/env.h"
#include "common/file_descriptor.h"
#include "common/safetensors_header.h"
#include "common/paths.h"
#include "common/text_file.h"
#include "common/utf8.h"
#include "common/xdg.h"
#include "nlohmann/json.hpp"
#include "parly_app/settings/hotkey_settings.h"

namespace parly::app::Preflight {
namespace {

bool pathExists(const Path& p) {
  std::error_code ec;
  // The error_code form answers false where the path cannot be examined, instead of throwing.
  return std::filesystem::exists(p, ec);
}

// The bytes of one element of a safetensors type; none for a type not known here.
std::optional<std::uint64_t> elementSize(const std::string& dtype) {
  static const std::map<std::string, std::uint64_t> sizes{
      {"BOOL", 1}, {"U8", 1},   {"I8", 1},  {"F8_E4M3", 1}, {"F8_E5M2", 1}, {"F8_E8M0", 1}, {"U16", 2}, {"I16", 2},
      {"F16", 2},  {"BF16", 2}, {"U32", 4}, {"I32", 4},     {"F32", 4},     {"U64", 8},     {"I64", 8}, {"F64", 8}};
  const auto it = sizes.find(dtype);
  if (it == sizes.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::vector<Path> modelRoots() {
  // The one folder the server keeps its models in, by the same rule (common/xdg.h).
  std::vector<Path> roots;
  if (const auto cache = common::parly_cache_dir()) roots.push_back(*cache / "models");
  return roots;
}

// The folder from the environment comes first, so it is tried before those in the cache. Entries
// are not filtered here and may be plain files; callers pass them through isCandidateModelDir.
std::vector<Path> candidateModelDirs() {
  std::vector<Path> dirs;
  if (const auto value = common::env_text("PARLY_MODEL_DIR")) {
    const std::string_view dir = common::trim_whitespace(*value);
    // A value of nothing but white space counts as unset.
    if (!dir.empty()) dirs.emplace_back(dir);
  }
  for (const auto& root : modelRoots()) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    // A root that does not exist or cannot be opened adds nothing.
    if (ec) continue;
    std::vector<Path> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      // A listing that fails partway keeps the entries found so far.
      if (ec) break;
      entries.push_back(it->path());
    }
    // Listing order is the file system's; sorted, the result does not change from run to run.
    std::sort(entries.begin(), entries.end());
    dirs.insert(dirs.end(), entries.begin(), entries.end());
  }
  return dirs;
}

// Needs the tokenizer file, either of two configuration files, and either the consolidated weights
// or a shard index. A lone model.safetensors is not enough.
bool isCandidateModelDir(const Path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return false;
  if (!pathExists(dir / "tekken.json")) return false;
  if (!pathExists(dir / "config.json") && !pathExists(dir / "params.json")) return false;
  return pathExists(dir / "consolidated.safetensors") || pathExists(dir / "model.safetensors.index.json");
}

std::vector<Path> safetensorsShardURLs(const Path& indexFile, const Path& modelDir) {
  std::vector<Path> shards;
  const auto text = common::read_text_file(indexFile);
  if (!text) return shards;
  // Parsed with exceptions off: broken JSON comes back as a discarded value, tested on the next
  // line.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return shards;
  const auto map = json.find("weight_map");
  if (map == json.end() || !map->is_object()) return shards;
  // The index maps tensors to files, and many tensors share one shard. The set reduces them to one
  // name per shard, in sorted order.
  std::set<std::string> names;
  for (const auto& [_, v] : map->items()) {
    if (v.is_string()) names.insert(v.get<std::string>());
  }
  for (const auto& name : names) {
    if (!name.ends_with(".safetensors")) continue;
    const Path p = modelDir / name;
    // A shard that is named but not on disk is left out; the others are still returned.
    if (pathExists(p)) shards.push_back(p);
  }
  return shards;
}

std::vector<Path> runtimeWeightsCandidates(const Path& dir) {
  std::vector<Path> found;
  // The index may name a file already added above, so duplicates are dropped while the order of
  // first finding is kept.
  auto add = [&](const Path& p) {
    if (std::find(found.begin(), found.end(), p) == found.end()) found.push_back(p);
  };
  if (pathExists(dir / "consolidated.safetensors")) add(dir / "consolidated.safetensors");
  if (pathExists(dir / "model.safetensors")) add(dir / "model.safetensors");
  if (pathExists(dir / "model.safetensors.index.json")) {
    for (const auto& p : safetensorsShardURLs(dir / "model.safetensors.index.json", dir)) add(p);
  }
  return found;
}

bool weightsAlignedInPlace(const Path& weights) {
  common::FileDescriptor fd(::open(weights.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  const auto length = common::read_safetensors_header_length(fd.get());
  // The length is checked against the file before the header is read, so a damaged length does not
  // decide how much is read.
  if (!length || !common::check_safetensors_header_fits(fd.get(), *length)) return false;
  const auto header = common::read_safetensors_header_json(fd.get(), *length);
  if (!header || !header->is_object()) return false;
  // The file starts with an 8-byte length, then the JSON header, then the data; data_offsets count
  // from this point.
  const std::uint64_t dataStart = 8 + *length;
  bool anyTensor = false;
  for (const auto& [name, tensor] : header->items()) {
    if (name == "__metadata__") continue;
    if (!tensor.is_object()) return false;
    const auto dtype = tensor.find("dtype");
    const auto offsets = tensor.find("data_offsets");
    // Only the begin offset is used below, but a tensor entry without the expected shape makes the
    // whole file count as not aligned.
    if (dtype == tensor.end() || !dtype->is_string() || offsets == tensor.end() || !offsets->is_array() ||
        offsets->size() != 2 || !(*offsets)[0].is_number_unsigned())
      return false;
    const auto size = elementSize(dtype->get<std::string>());
    if (!size) return false;
    const std::uint64_t begin = (*offsets)[0].get<std::uint64_t>();
    // Without this test the sum below could wrap round and pass the alignment check by chance.
    if (begin > UINT64_MAX - dataStart) return false;
    // With a header of 120 bytes the data starts at 128, so an F32 tensor at offset 64 lies at
    // 192, a multiple of 4. A header of 121 bytes puts it at 193, and the file is not aligned.
    if ((dataStart + begin) % *size != 0) return false;
    anyTensor = true;
  }
  // A header with no tensors, or with metadata alone, does not count as aligned weights.
  return anyTensor;
}

// One weights file that is aligned, or has an aligned copy beside it, is enough for true; the
// other shards are not examined.
bool modelAlignedWeightsPresent(const std::vector<Path>& dirs) {
  for (const auto& dir : dirs) {
    if (!isCandidateModelDir(dir)) continue;
    for (const auto& weights : runtimeWeightsCandidates(dir)) {
      // Weights already aligned are mapped as they are: the engine writes no copy of them.
      if (weightsAlignedInPlace(weights)) return true;
      std::string name = weights.filename().string();
      if (name.ends_with(".safetensors")) name.resize(name.size() - std::string_view(".safetensors").size());
      // For consolidated.safetensors this looks for consolidated.aligned.safetensors in the same
      // folder. The copy is tested for existence only, not opened.
      if (pathExists(weights.parent_path() / (name + ".aligned.safetensors"))) return true;
    }
  }
  return false;
}

bool anyCandidateModelDir() {
  for (const auto& dir : candidateModelDirs()) {
    if (isCandidateModelDir(dir)) return true;
  }
  return false;
}

bool hasDefaultHotkey(const std::optional<ShortcutBinding>& insertEntry, const platform::IShortcutRegistry& registry) {
  // Without an insert entry the answer is no, even if the registry still holds a shortcut. With
  // one, a gesture, a stored key with modifiers or a registry shortcut will do.
  if (!insertEntry) return false;
  if (insertEntry->gesture) return true;
  if (insertEntry->carbonKeyCode && insertEntry->carbonModifiers) return true;
  return registry.shortcut("toggleTranscription").has_value();
}

std::vector<OnboardingStep> fixupSteps(bool forceModels, bool hasDefaultHotkey,
                                       const platform::IPermissions& permissions) {
  // Steps are added in the order of their enum values, and an empty list means nothing needs
  // fixing.
  std::vector<OnboardingStep> steps;
  if (!hasDefaultHotkey) steps.push_back(OnboardingStep::hotkey);
  // A forced download short-circuits the test, so the model folders are not scanned.
  if (forceModels || !anyCandidateModelDir()) steps.push_back(OnboardingStep::modelDownload);
  if (permissions.microphoneAuthorization() != platform::MicrophoneAuthorization::authorized) {
    steps.push_back(OnboardingStep::microphone);
  }
  // Asked for only when the trust state reports itself fixable, so the user is not sent to a page
  // that cannot help.
  if (permissions.accessibilityTrust().fixable()) steps.push_back(OnboardingStep::accessibility);
  return steps;
}

bool hasDefaultHotkey(const ParlyAppConfig& config, const platform::IShortcutRegistry& registry) {
  return hasDefaultHotkey(insertHotkeyBinding(config), registry);
}

std::vector<OnboardingStep> fixupSteps(bool forceModels, const ParlyAppConfig& config,
                                       const platform::IShortcutRegistry& registry,
                                       const platform::IPermissions& permissions) {
  return fixupSteps(forceModels, hasDefaultHotkey(config, registry), permissions);
}

}  // namespace parly::app::Preflight
