// The start-up checks: which onboarding steps a returning user must redo, and whether a usable
// model (and its dtype-aligned weights) is on disk. Reads the disk, the environment and the
// permission probes at every call and starts no process; unreadable folders, files and JSON count
// as absent.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "parly_app/hotkeys/shortcut_binding.h"
#include "parly_app/onboarding/onboarding_step.h"
#include "parly_app/settings/app_config.h"
#include "parly_platform/hotkeys/shortcut_registry.h"
#include "parly_platform/permissions/permissions.h"

namespace parly::app::Preflight {

using Path = std::filesystem::path;

// ~/Library/Caches/parly/models (where the server keeps its cache) and ~/.cache/parly/models,
// each once.
std::vector<Path> modelRoots();
// PARLY_MODEL_DIR (trimmed; ignored when blank), then every entry of every model root.
std::vector<Path> candidateModelDirs();
bool isCandidateModelDir(const Path& dir);
std::vector<Path> safetensorsShardURLs(const Path& indexFile, const Path& modelDir);
std::vector<Path> runtimeWeightsCandidates(const Path& dir);
// A readable safetensors file with at least one tensor, every tensor starting at a multiple of its
// element size: it can be mapped as it is.
bool weightsAlignedInPlace(const Path& weights);
// Some candidate folder's weights can be mapped: aligned in place, or with their aligned copy
// (stem + ".aligned.safetensors") beside them.
bool modelAlignedWeightsPresent(const std::vector<Path>& dirs);
// Some candidate folder passes `isCandidateModelDir` (stops at the first).
bool anyCandidateModelDir();

// The default shortcut is set: the binding of the first entry "insert" (nothing when the settings
// have none) has a gesture or both codes, or else the registry holds "toggleTranscription".
bool hasDefaultHotkey(const std::optional<ShortcutBinding>& insertEntry, const platform::IShortcutRegistry& registry);

// The steps to redo, in order: hotkey, modelDownload (forced, or no candidate folder passes),
// microphone, accessibility. The accessibility
// step is asked for only when the user can mend what is missing: on a desktop without X11, trust
// can never be granted, and asking at every start would reopen the onboarding for good.
std::vector<OnboardingStep> fixupSteps(bool forceModels, bool hasDefaultHotkey,
                                       const platform::IPermissions& permissions);

// The same two taking the settings record: its first entry "insert" is the default shortcut.
bool hasDefaultHotkey(const ParlyAppConfig& config, const platform::IShortcutRegistry& registry);
std::vector<OnboardingStep> fixupSteps(bool forceModels, const ParlyAppConfig& config,
                                       const platform::IShortcutRegistry& registry,
                                       const platform::IPermissions& permissions);

}  // namespace parly::app::Preflight
